#pragma once
// The failure of one item's transfer, and the item text shown for it.
#include "api/api_error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace mavrel::uploader {

struct UploadError {
  struct Md5Mismatch {};
  struct Cancelled {};
  struct Http {
    std::uint16_t status = 0;
    std::string text;  // first 200 code points of the reply body
  };
  struct Network {
    std::string text;  // first 80 code points of the client's description
    bool unreachable = false;  // the store could not be reached, or the connection was lost
  };
  struct Read {
    std::string text;
    // The file is no longer what was opened: it ended before what was being read, or it was
    // written to or replaced while it was sent. It is sent again as it is now.
    bool changed = false;
  };
  struct Api {
    api::ApiError error;
  };
  // Something of our own failed unexpectedly (a task that threw, a job that could not run): not
  // the file's fault, so the item is not shown as unreadable.
  struct Internal {
    std::string text;
  };
  std::variant<Md5Mismatch, Cancelled, Http, Network, Read, Api, Internal> kind;

  bool is_cancelled() const { return std::holds_alternative<Cancelled>(kind); }
  bool is_file_changed() const {
    const auto* read = std::get_if<Read>(&kind);
    return read && read->changed;
  }
  // The service said the session ran out.
  bool is_session_expired() const {
    const auto* api = std::get_if<Api>(&kind);
    return api && std::holds_alternative<api::ApiError::SessionExpired>(api->error.kind);
  }
  // No answer came from the service or the store at all (refused, reset, unreachable, timed out):
  // the connection is lost, which is no fault of the item. An answer with a status, one that
  // could not be taken in, and a local read failure are not.
  bool is_connection_lost() const {
    if (const auto* net = std::get_if<Network>(&kind)) return net->unreachable;
    const auto* api = std::get_if<Api>(&kind);
    const auto* none = api ? std::get_if<api::ApiError::NoConnection>(&api->error.kind) : nullptr;
    return none && none->unreachable;
  }
};

// The item's error text; nothing for a cancellation.
std::optional<std::string> item_text(const UploadError& e);

}  // namespace mavrel::uploader
