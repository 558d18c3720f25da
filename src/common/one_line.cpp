#include "common/one_line.h"

#include <cstdio>

namespace mavrel {
namespace {

// The code point of a two- or three-byte UTF-8 sequence at s[i] that must be written out, or 0.
char32_t hidden_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // In the two-byte form of U+0080 to U+009F the second byte equals the code point: "\xC2\x85"
  // gives 0x85.
  if (b(0) == 0xC2 && i + 1 < s.size() && b(1) >= 0x80 && b(1) <= 0x9F) {
    len = 2;
    return b(1);  // U+0080..U+009F
  }
  if (b(0) == 0xE2 && i + 2 < s.size()) {
    // E2 leads U+2000 to U+2FFF: E2 80 A8 gives 0x2000 + 0 + 0x28 = U+2028.
    const char32_t cp = 0x2000 + ((b(1) & 0x3F) << 6) + (b(2) & 0x3F);
    const bool continued = (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80;
    const bool hidden =
        cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
    if (continued && hidden) {
      len = 3;
      return cp;
    }
  }
  return 0;
}

}  // namespace

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buf[16];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
      continue;
    }
    std::size_t len = 0;
    if (c == 0xC2 || c == 0xE2) {
      if (const char32_t cp = hidden_at(text, i, len)) {
        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
        out += buf;
        i += len - 1;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace mavrel
