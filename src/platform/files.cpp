#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace mavrel::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool UniqueFd::close() {
  if (fd_ < 0) return false;
  return ::close(std::exchange(fd_, -1)) == 0;
}

std::optional<OpenFile> open_regular(const std::filesystem::path& path, Links links) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  OpenFile f;
  f.fd = UniqueFd(::open(path.c_str(), flags));
  if (!f.fd) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd.get(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return std::nullopt;
  }
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  f.device = static_cast<std::uint64_t>(st.st_dev);
  f.inode = static_cast<std::uint64_t>(st.st_ino);
  return f;
}

bool read_exact(int fd, std::uint64_t offset, void* out, std::size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) {
      errno = ENODATA;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
    offset += static_cast<std::uint64_t>(r);
  }
  return true;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t cap, Links links) {
  auto f = open_regular(path, links);
  if (!f || f->size > cap) return std::nullopt;
  std::string text(static_cast<std::size_t>(f->size), '\0');
  // A file that shrank since it was opened reads as what is left; one that grew, as its old size.
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t r = ::read(f->fd.get(), text.data() + got, text.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  text.resize(got);
  return text;
}

namespace {

bool write_all(int fd, std::span<const std::string_view> pieces) {
  std::vector<iovec> io;
  io.reserve(std::min<std::size_t>(pieces.size(), IOV_MAX));
  std::size_t next = 0;
  while (next < pieces.size() || !io.empty()) {
    while (next < pieces.size() && io.size() < IOV_MAX) {
      const auto p = pieces[next++];
      if (!p.empty()) io.push_back({const_cast<char*>(p.data()), p.size()});
    }
    if (io.empty()) break;
    const ssize_t n = ::writev(fd, io.data(), static_cast<int>(io.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Drops what was written, keeping a piece written in part.
    auto left = static_cast<std::size_t>(n);
    std::size_t done = 0;
    while (done < io.size() && left >= io[done].iov_len) left -= io[done++].iov_len;
    if (done < io.size()) {
      io[done].iov_base = static_cast<char*>(io[done].iov_base) + left;
      io[done].iov_len -= left;
    }
    io.erase(io.begin(), io.begin() + static_cast<std::ptrdiff_t>(done));
  }
  return true;
}

// "<stem>.<pid>-<n>.tmp" beside the file: unique among this process's writes and other processes'.
std::filesystem::path temporary_name(const std::filesystem::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%ld-%llu.tmp", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1, std::memory_order_relaxed)));
  std::filesystem::path tmp = path;
  tmp.replace_filename(path.stem().native() + suffix);
  return tmp;
}

// Writes the text to a fresh temporary file beside `path` (created exclusively, never through a
// link, mode 0600) and flushes it to disk. The temporary file's name, or nothing on failure (with
// nothing left behind).
std::optional<std::filesystem::path> write_temporary(const std::filesystem::path& path,
                                                     std::span<const std::string_view> text) {
  auto tmp = temporary_name(path);
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::nullopt;
  // On disk before it takes the name, so that a crash or a power cut leaves the old text or the
  // new one, never an empty or partial file.
  const bool written = write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
  if (!fd.close() || !written) {
    const int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return std::nullopt;
  }
  return tmp;
}

void sync_folder_of(const std::filesystem::path& path) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d) ::fsync(d.get());
}

}  // namespace

bool replace_file(const std::filesystem::path& path, std::string_view text) {
  return replace_file(path, std::span<const std::string_view>(&text, 1));
}

bool replace_file(const std::filesystem::path& path, std::span<const std::string_view> pieces) {
  const auto tmp = write_temporary(path, pieces);
  if (!tmp) return false;
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp->c_str());
    errno = e;  // the caller tells the user why
    return false;
  }
  sync_folder_of(path);
  return true;
}

bool create_file(const std::filesystem::path& path, std::string_view text) {
  const auto tmp = write_temporary(path, std::span<const std::string_view>(&text, 1));
  if (!tmp) return false;
  bool placed = ::link(tmp->c_str(), path.c_str()) == 0;
  if (!placed && errno != EEXIST) {
    // File systems without hard links: a rename that refuses to replace does the same.
    placed = ::renameat2(AT_FDCWD, tmp->c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0;
  }
  const int e = errno;
  ::unlink(tmp->c_str());
  if (!placed) {
    errno = e;
    return false;
  }
  sync_folder_of(path);
  return true;
}

std::optional<std::filesystem::path> set_aside(const std::filesystem::path& path, const std::string& suffix) {
  for (int n = 1; n <= 100; ++n) {
    auto aside = path;
    aside += n == 1 ? suffix : suffix + "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      sync_folder_of(path);
      return aside;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL) return std::nullopt;
    // File systems without that kind of rename: a link refuses to replace as well.
    if (::link(path.c_str(), aside.c_str()) == 0) {
      ::unlink(path.c_str());
      sync_folder_of(path);
      return aside;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

void remove_stale_temporaries(const std::filesystem::path& path) {
  // The names temporary_name gives: "<stem>.<pid>-<n>.tmp".
  const std::string prefix = path.stem().native() + ".";
  std::error_code ec;
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4);
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) continue;
    long pid = 0;
    const auto r = std::from_chars(rest.data(), rest.data() + dash, pid);
    if (r.ec != std::errc{} || r.ptr != rest.data() + dash || pid <= 0) continue;
    if (rest.substr(dash + 1).find_first_not_of("0123456789") != std::string_view::npos) continue;
    // A process that still runs (or that we may not signal) may be writing it.
    if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlink(it->path().c_str());
  }
}

bool create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  return std::filesystem::is_directory(dir, ec);
}

int folder_write_error(const std::filesystem::path& dir) {
  std::filesystem::path probe = dir / "pc-probe";
  probe = temporary_name(probe);
  UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errno;
  fd.close();
  ::unlink(probe.c_str());
  return 0;
}

}  // namespace mavrel::platform
