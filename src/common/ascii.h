#pragma once
// ASCII helpers for protocol text: header names compared without regard to letter case, and the
// two checks that header values get (what a request may carry, what a reply's value must hold to
// be used).
#include <algorithm>
#include <string_view>

namespace mavrel::ascii {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal when ASCII letters are compared without regard to case; every other byte as it is.
constexpr bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// What a header line may carry as a value: no control byte but the tab, and no 0x7F (a line break
// in a value would start another header).
constexpr bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Nothing but visible ASCII (0x20 to 0x7E) and tabs: the reply values we take as text (a session
// cookie, an ETag).
constexpr bool visible_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 0x20 && c <= 0x7E) || c == '\t';
  });
}

}  // namespace mavrel::ascii
