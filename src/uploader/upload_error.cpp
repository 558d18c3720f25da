/*
 * Turns an item's transfer failure into the text its item shows. There is one branch per kind of
 * failure, and a cancellation gives no text at all.
 */
#include "uploader/upload_error.h"

#include "common/utf8.h"
#include "uploader/texts.h"

#include <string>
#include <type_traits>

namespace mavrel::uploader {

std::optional<std::string> item_text(const UploadError& e) {
  // The if constexpr chain picks a branch per alternative at compile time; the final else serves
  // Api, the one alternative left.
  return std::visit(
      [](const auto& k) -> std::optional<std::string> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, UploadError::Md5Mismatch>) {
          return std::string(MD5_MISMATCH_TEXT);
        } else if constexpr (std::is_same_v<K, UploadError::Cancelled>) {
          // A cancelled item keeps no error text, so callers must check before dereferencing.
          return std::nullopt;
        } else if constexpr (std::is_same_v<K, UploadError::Http>) {
          // The error keeps 200 characters of the reply body; an item shows at most 80 of them.
          return http_error_text(k.status, utf8::cut(k.text, 80));
        } else if constexpr (std::is_same_v<K, UploadError::Network>) {
          return network_error_text(k.text);
        } else if constexpr (std::is_same_v<K, UploadError::Read>) {
          return read_error_text(k.text);
        } else if constexpr (std::is_same_v<K, UploadError::Internal>) {
          return internal_error_text(utf8::cut(k.text, 80));
        } else {
          return api::api_error_text(k.error);
        }
      },
      e.kind);
}

}  // namespace mavrel::uploader
