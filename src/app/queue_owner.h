#pragma once
// What both modes do first: the configuration folder made, and its upload queue owned by this
// process alone, through the queue's lock. Each mode says a refusal in its own way: the
// command-line mode with its message and exit code 3, the window as a start-up failure (101).
#include "common/result.h"
#include "uploader/uploader.h"

#include <filesystem>
#include <string>

namespace mavrel::app {

struct QueueRefused {
  enum class Why {
    InUse,       // another Mavrel process (a window or a command-line run) holds the lock
    CannotLock,  // no lock can be taken at all: two processes could not be kept apart
  };
  Why why;
  std::filesystem::path config_dir;
  // Says why and which folder, in Spanish, without a line end.
  std::string text() const;
};

// Makes the folder (a failure leaves the files at their defaults, and is said by the engine) and
// takes its queue's lock, which is held for as long as the result lives: without it a second
// process would drop this one's items at its next save (and this one its). Nothing else of the
// folder is touched, so a refused process changes no file.
Result<uploader::QueueLock, QueueRefused> own_queue(const std::filesystem::path& config_dir);

}  // namespace mavrel::app
