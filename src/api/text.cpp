/*
 * Byte-level text work for requests: append_encoded escapes each byte of a name or value for
 * form_urlencode, and space_at finds one White_Space character at either end so that
 * trim_white_space can strip them one at a time until none is left.
 */
#include "api/text.h"

#include "common/utf8.h"

#include <array>

namespace mavrel::api {

namespace {

void append_encoded(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high four bits, then the low four: a newline (0x0A) becomes %0A and a byte 0xC3
      // becomes %C3.
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

// The UTF-8 encodings of the White_Space code points beyond ASCII.
constexpr std::array<std::string_view, 18> kWideSpaces{
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
};
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the White_Space character that starts (front) or ends (!front) the text, or 0.
std::size_t space_at(std::string_view s, bool front) {
  if (s.empty()) return 0;
  // One byte from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
  if (ascii_space(front ? s.front() : s.back())) return 1;
  const auto matches = [&](std::string_view w) { return front ? s.starts_with(w) : s.ends_with(w); };
  // Each entry is two or three bytes and none is the start of another, so the first match gives
  // the length.
  for (const std::string_view w : kWideSpaces)
    if (matches(w)) return w.size();
  if (matches(kIdeographicSpace)) return kIdeographicSpace.size();
  return 0;
}

}  // namespace

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += '&';
    append_encoded(out, pairs[i].first);
    out += '=';
    append_encoded(out, pairs[i].second);
  }
  return out;
}

std::string connection_cause(std::string_view description) { return utf8::cut(description, 80); }

std::string trim_white_space(std::string_view s) {
  while (const std::size_t n = space_at(s, true)) s.remove_prefix(n);
  while (const std::size_t n = space_at(s, false)) s.remove_suffix(n);
  return std::string(s);
}

}  // namespace mavrel::api
