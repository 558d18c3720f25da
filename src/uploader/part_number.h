#pragma once
// Part numbers of a multipart upload written as text: the keys of the service's part-URL map and
// the keys of an item's ETags in the queue file.
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace mavrel::uploader {

enum class PlusSign { Allowed, Refused };

// ASCII decimal digits (leading zeros allowed, as many as given) whose value fits in 32 bits
// unsigned; anything else, the empty text included, is no part number. The service's URL map may
// put one "+" before the digits (PlusSign::Allowed); the queue file, which this program writes,
// never does (PlusSign::Refused).
inline std::optional<std::uint32_t> parse_part_number(std::string_view text, PlusSign plus) {
  if (plus == PlusSign::Allowed && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace mavrel::uploader
