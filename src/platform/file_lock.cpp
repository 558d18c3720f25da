#include "platform/file_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

namespace mavrel::platform {

FileLock FileLock::acquire(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  // A lock file that is already there in a folder that cannot be written still takes a lock:
  // flock needs no write access.
  if (!fd && (errno == EACCES || errno == EROFS))
    fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) return FileLock(UniqueFd(), State::Unavailable);
  int r;
  do {
    r = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return FileLock(std::move(fd), State::Held);
  return FileLock(UniqueFd(), errno == EWOULDBLOCK ? State::Busy : State::Unavailable);
}

}  // namespace mavrel::platform
