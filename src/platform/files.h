#pragma once
// The program's own small files (settings, session, queue, key) and the local files it reads:
// an owning file descriptor, reads of regular files only, and whole-file replacement through a
// temporary file of its own.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace mavrel::platform {

// Owns one file descriptor; closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and says whether the close succeeded (it reports delayed write errors).
  bool close();

 private:
  int fd_ = -1;
};

// An open regular file and what it was when it was opened.
struct OpenFile {
  UniqueFd fd;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // modification time, nanoseconds since 1970
  // Which file it is: another file renamed into its path has other numbers.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

enum class Links { Follow, Refuse };

// Opens a file for reading without ever blocking on it: a pipe, a device, a socket or a folder is
// refused, so nothing can hang a read or feed it without end. errno tells why on failure
// (EINVAL for a file that is not regular).
std::optional<OpenFile> open_regular(const std::filesystem::path& path, Links links = Links::Follow);

// Reads exactly `n` bytes at `offset` into `out`. False on a read error or when the file ends
// first (it was cut while being read).
bool read_exact(int fd, std::uint64_t offset, void* out, std::size_t n);

// The whole content of a regular file, read up to the size it had when opened. Nothing when the
// file is missing, not regular, larger than `cap` or cannot be read.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t cap,
                                             Links links = Links::Follow);

// Replaces `path` with `text`: written to a fresh temporary file of its own in the same folder
// (created exclusively, never through a link, mode 0600), flushed to disk, then renamed over
// `path` (which replaces a link there rather than writing through it). On failure nothing is
// left behind and `path` keeps what it held. True when the new text is in place.
bool replace_file(const std::filesystem::path& path, std::string_view text);

// Like replace_file, but never replaces anything: the new file is linked into place only when
// nothing has that name, so among several processes creating it at once exactly one succeeds.
// False (errno EEXIST when the name was taken) when the new text is not in place.
bool create_file(const std::filesystem::path& path, std::string_view text);

// Like replace_file, with the text given as pieces written one after the other, so that a long
// text made of parts is never joined in memory.
bool replace_file(const std::filesystem::path& path, std::span<const std::string_view> pieces);

// Moves `path` aside to its name followed by `suffix` (then "-2", "-3", ... while such a name is
// taken: nothing is ever replaced). The new name, or nothing when it could not be moved.
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& path, const std::string& suffix);

// Removes the temporary files that replace_file left beside `path` in processes that no longer
// run (killed during a write); a live process's, this one's included, are left alone.
void remove_stale_temporaries(const std::filesystem::path& path);

// Creates the folder (mode 0700) and any missing parents. False when it does not exist afterwards.
bool create_private_dir(const std::filesystem::path& dir);

// Whether a file can be made in the folder: a file of its own is created there and removed at
// once. 0 when it can, else the errno that refused it (ENOTDIR for a file in the folder's place).
int folder_write_error(const std::filesystem::path& dir);

}  // namespace mavrel::platform
