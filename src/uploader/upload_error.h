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
  };
  struct Read {
    std::string text;
  };
  struct Api {
    api::ApiError error;
  };
  std::variant<Md5Mismatch, Cancelled, Http, Network, Read, Api> kind;

  bool is_cancelled() const { return std::holds_alternative<Cancelled>(kind); }
  // The service said the session ran out.
  bool is_session_expired() const {
    const auto* api = std::get_if<Api>(&kind);
    return api && std::holds_alternative<api::ApiError::SessionExpired>(api->error.kind);
  }
};

// The item's error text; nothing for a cancellation.
std::optional<std::string> item_text(const UploadError& e);

}  // namespace mavrel::uploader
