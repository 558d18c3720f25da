#include "app/std_streams.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

namespace mavrel::app {
namespace {

// 0 on success (or when there is no such stream), else the errno of the failure.
int write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) return 0;  // the process was started without this stream
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void write_or_throw(int fd, const char* name, std::string_view text) {
  if (const int e = write_all(fd, text); e != 0) {
    throw StreamError(std::string("failed writing to ") + name + ": " + std::strerror(e));
  }
}

}  // namespace

void write_stdout(std::string_view text) { write_or_throw(STDOUT_FILENO, "stdout", text); }
void write_stderr(std::string_view text) { write_or_throw(STDERR_FILENO, "stderr", text); }
void try_write_stderr(std::string_view text) noexcept { (void)write_all(STDERR_FILENO, text); }

}  // namespace mavrel::app
