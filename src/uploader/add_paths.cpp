#include "common/ascii.h"
#include "common/utf8.h"
#include "uploader/path_text.h"
#include "uploader/texts.h"
#include "uploader/uploader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace mavrel::uploader {

bool is_skipped_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '.') return true;
  return ascii::iequal(name, "desktop.ini") || ascii::iequal(name, "thumbs.db");
}

namespace {

// A name that is not valid text is tested as the empty name, so it is never skipped by name.
bool skipped(std::string_view name) { return utf8::valid(name) && is_skipped_name(name); }

std::chrono::system_clock::time_point modified(const struct stat& st) {
  return std::chrono::system_clock::time_point{} + std::chrono::seconds(st.st_mtim.tv_sec) +
         std::chrono::nanoseconds(st.st_mtim.tv_nsec);
}

// Only regular files become items: a pipe, socket or device has no end to read to.
bool is_file(const struct stat& st) { return S_ISREG(st.st_mode); }

// Folders deeper than this are walked without keeping their parents' listings open, so that a
// deep tree cannot run out of file descriptors.
constexpr std::size_t kMaxOpenDepth = 64;

struct Walk {
  std::vector<Item>& out;

  struct Entry {
    std::string name;
    unsigned char type;
  };

  // Lists the folder open on `fd` (which this call owns), whose path text is `path` and whose
  // items go to `dest`, depth first in the order the file system lists the entries.
  void folder(int fd, const std::string& path, const std::string& dest, std::size_t depth) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return;
    }
    std::vector<Entry> entries;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (!e) break;  // the end, or a listing that failed part-way: what was read is walked
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), e->d_type});
    }
    int dfd = ::dirfd(dir);
    const std::string sep = !path.empty() && path.back() == '/' ? "" : "/";
    for (const auto& e : entries) {
      if (skipped(e.name)) continue;
      unsigned char type = e.type;
      struct stat st;
      bool have_stat = false;
      std::string child = path + sep + e.name;
      if (type == DT_UNKNOWN || type == DT_REG) {
        const int r = dfd >= 0 ? ::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                               : ::lstat(child.c_str(), &st);
        if (r != 0) continue;  // vanished or out of reach
        have_stat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : is_file(st) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        const int sub = dfd >= 0 ? ::openat(dfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                 : ::open(child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;  // a folder that cannot be listed is left out with all below it
        if (depth + 1 >= kMaxOpenDepth && dfd >= 0) {
          ::closedir(dir);
          dir = nullptr;
          dfd = -1;
        }
        folder(sub, child, dest + pathtext::remote_name(e.name) + "/", depth + 1);
        continue;
      }
      if (type != DT_REG || !have_stat) continue;  // links are neither followed nor queued
      out.push_back(Item::make(std::move(child), modified(st), static_cast<std::uint64_t>(st.st_size), dest));
    }
    if (dir) ::closedir(dir);
  }
};

// Why a path that stat() refused adds nothing.
std::string missing_reason(const std::filesystem::path& p, int err) {
  struct stat lst;
  if (err == ENOENT && ::lstat(p.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) return BROKEN_LINK_TEXT;
  if (err == ENOENT || err == ENOTDIR) return MISSING_TEXT;
  if (err == EACCES) return NO_PERMISSION_TEXT;
  return UNREADABLE_TEXT;
}

// Why something that is neither a folder nor a regular file adds nothing.
std::string kind_reason(const struct stat& st) {
  if (S_ISFIFO(st.st_mode)) return PIPE_TEXT;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return DEVICE_TEXT;
  if (S_ISSOCK(st.st_mode)) return SOCKET_TEXT;
  return NOT_A_NORMAL_FILE_TEXT;
}

// The walk of a chosen folder. Its items go to the destination extended by the folder's own name
// and the sub-folders below it; a folder without a parent (the root) is its own base. Returns why
// the folder was not walked, or nothing.
std::optional<std::string> walk_chosen(const std::filesystem::path& d, const std::string& dest,
                                       std::vector<Item>& out) {
  const std::string& text = d.native();
  struct stat lst;
  const bool is_link = ::lstat(text.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  const auto comps = pathtext::components(text);
  // A folder without a plain final name (the root, "..") is tested by its whole text.
  std::string_view name = pathtext::final_component(text);
  if (name.empty()) name = text;
  // A skipped folder is not entered; a link to a folder only loses its own entry.
  if (skipped(name) && !is_link) return SKIPPED_NAME_TEXT;
  const int fd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES ? FOLDER_NO_PERMISSION_TEXT : FOLDER_UNOPENABLE_TEXT;
  std::string sub_dest = dest;
  if (!comps.parts.empty()) sub_dest += pathtext::remote_name(comps.parts.back()) + "/";
  Walk{out}.folder(fd, text, sub_dest, 0);
  return std::nullopt;
}

}  // namespace

std::uint64_t Uploader::add_paths(std::vector<std::filesystem::path> paths, bool resume_named,
                                  std::vector<LeftOut>* left_out) {
  std::string dest;
  std::uint64_t account_epoch;
  state_->locked([&](const Synced& s) {
    dest = s.dest_dir;
    account_epoch = s.account.epoch;
  });
  std::vector<Item> found;
  const auto leave = [&](const std::filesystem::path& p, std::string reason) {
    if (left_out) left_out->push_back(LeftOut{p, std::move(reason)});
  };
  for (auto& p : paths) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {  // missing, a dangling link, no access
      leave(p, missing_reason(p, errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto why = walk_chosen(p, dest, found)) leave(p, std::move(*why));
      continue;
    }
    if (!is_file(st)) {
      leave(p, kind_reason(st));
      continue;
    }
    if (skipped(pathtext::final_component(p.native()))) {
      leave(p, SKIPPED_NAME_TEXT);
      continue;
    }
    struct stat lst;
    if (::lstat(p.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      // A chosen link to a file is queued as the file it points to: an item's file is opened
      // without following links, so that nothing put in its place later is sent under its name.
      // It keeps the name the user chose, the link's, at the destination.
      std::error_code ec;
      auto target = std::filesystem::canonical(p, ec);
      if (ec || ::lstat(target.c_str(), &lst) != 0 || !is_file(lst)) {
        leave(p, UNREADABLE_TEXT);
        continue;
      }
      auto item = Item::make(std::move(target), modified(lst), static_cast<std::uint64_t>(lst.st_size), dest);
      item.name = pathtext::remote_name(pathtext::final_component(p.native()));
      found.push_back(std::move(item));
      continue;
    }
    found.push_back(Item::make(std::move(p), modified(st), static_cast<std::uint64_t>(st.st_size), dest));
  }

  const std::uint64_t added = state_->locked([&](Synced& s) -> std::uint64_t {
    // Found under the destination of an account that another has replaced meanwhile: not queued.
    if (s.account.epoch != account_epoch) return 0;
    const std::uint64_t resumed = resume_named ? s.queue.resume_named(found) : 0;
    return resumed + s.queue.add_new(std::move(found));
  });
  save_queue();
  ensure_worker();
  return added;
}

std::uint64_t add_paths_job(std::shared_ptr<Uploader> self, std::vector<std::string> paths) {
  std::vector<std::filesystem::path> local;
  local.reserve(paths.size());
  // A path that is not text comes from the page in the form that keeps its bytes.
  for (auto& p : paths) local.emplace_back(pathtext::path_from_text(p));
  const std::uint64_t n = self->add_paths(std::move(local));
  self.reset();
  return n;
}

}  // namespace mavrel::uploader
