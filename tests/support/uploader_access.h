#pragma once
// The tests' way into the Uploader's private state (the class is a friend of Uploader).
#include "uploader/uploader.h"

#include <mutex>
#include <string>

namespace mavrel::uploader {

class UploaderTestAccess {
 public:
  static UploaderState state(Uploader& u) {
    std::lock_guard g(u.mutex_);
    return u.state_;
  }
  // Fires the item's token without touching its status (as a failing sibling part does).
  static void fire_token(Uploader& u, const std::string& id) {
    std::lock_guard g(u.mutex_);
    if (auto it = u.state_.cancel_tokens.find(id); it != u.state_.cancel_tokens.end()) it->second.cancel();
  }
  static rt::Semaphore& part_permits(Uploader& u) { return *u.part_permits_; }
};

}  // namespace mavrel::uploader
