#pragma once
// An advisory lock (flock) on a file of our own, held for as long as the object lives. Two
// processes that share a folder use it to take turns owning what is in it.
#include "platform/files.h"

#include <filesystem>

namespace mavrel::platform {

class FileLock {
 public:
  enum class State {
    Held,         // this object holds the lock
    Busy,         // another open of the file (another process) holds it
    Unavailable,  // the file cannot be created or locked (e.g. a read-only folder)
  };

  // Opens the file (created 0600 if missing, never through a link) and takes an exclusive lock
  // on it without waiting.
  static FileLock acquire(const std::filesystem::path& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  State state() const { return state_; }

 private:
  FileLock(UniqueFd fd, State state) : fd_(std::move(fd)), state_(state) {}
  UniqueFd fd_;  // the lock goes with the descriptor
  State state_;
};

}  // namespace mavrel::platform
