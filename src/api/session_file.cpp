#include "api/session_file.h"

#include "json/strict.h"
#include "platform/data_protection.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mavrel::api {
namespace {

// The bytes of a regular file. Anything else (a folder, a pipe that would block) reads as nothing.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  return out;
}

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t w = ::write(fd, s.data(), s.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

void replace_file(const std::filesystem::path& path, const std::string& text) {
  static std::atomic<unsigned> counter{0};
  char name[96];
  std::snprintf(name, sizeof name, ".pc-session.%ld.%u.tmp", static_cast<long>(::getpid()), counter++);
  const auto tmp = path.parent_path() / name;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

std::optional<std::string> read_session_file(const std::filesystem::path& path) {
  const auto text = read_whole(path);
  if (!text) return std::nullopt;
  const auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  for (const auto& [name, value] : doc->members)
    if (!value.is_string()) return std::nullopt;
  const json::Value* stored = doc->last("cookie");
  if (!stored) return std::nullopt;
  if (auto clear = platform::unprotect(stored->s)) return clear;
  // A cookie written in the clear (by an older program or by hand) is still honoured.
  if (stored->s.starts_with("session=")) return stored->s;
  return std::nullopt;
}

std::mutex& session_file_mutex() {
  static std::mutex m;
  return m;
}

void store_session_file(const std::filesystem::path& path, const std::optional<std::string>& cookie) {
  if (!cookie) {
    ::unlink(path.c_str());
    return;
  }
  const auto sealed = platform::protect(*cookie);
  if (!sealed) {
    // An older session left in the file would come back at the next start in place of the one
    // held now; no session at all is the lesser surprise.
    ::unlink(path.c_str());
    return;
  }
  nlohmann::json doc = nlohmann::json::object();
  doc["cookie"] = *sealed;
  replace_file(path, doc.dump());
}

}  // namespace mavrel::api
