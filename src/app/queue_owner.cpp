/*
 * Takes the configuration folder's queue lock and turns its state into either the held lock or a
 * refusal saying why.
 */
#include "app/queue_owner.h"

#include "app/texts.h"
#include "platform/files.h"

#include <utility>

namespace mavrel::app {

std::string QueueRefused::text() const {
  // Only InUse gets the in-use text; any other reason gets the lock-unavailable text.
  return why == Why::InUse ? texts::queue_in_use(config_dir) : texts::queue_lock_unavailable(config_dir);
}

Result<uploader::QueueLock, QueueRefused> own_queue(const std::filesystem::path& config_dir) {
  (void)platform::create_private_dir(config_dir);
  auto lock = uploader::lock_queue(config_dir);
  switch (lock.state()) {
    case platform::FileLock::State::Held:
      return lock;
    case platform::FileLock::State::Busy:
      return err(QueueRefused{QueueRefused::Why::InUse, config_dir});
    case platform::FileLock::State::Unavailable:
      // Unavailable leaves the switch and ends below as a CannotLock refusal.
      break;
  }
  return err(QueueRefused{QueueRefused::Why::CannotLock, config_dir});
}

}  // namespace mavrel::app
