#pragma once
// What the json layer's own lexers (plain.cpp, push.cpp) read exactly as nlohmann's lexer does.
#include <locale.h>

#include <cstddef>
#include <string>

namespace mavrel::json::lexing {

// A byte >= 0x80 that starts a well-formed UTF-8 sequence (RFC 3629, as nlohmann's lexer checks
// it): how many continuation bytes follow, and the range of the first of them (the others are
// 0x80 to 0xBF). None (follow 0) for a byte that starts no sequence.
struct Utf8Lead {
  int follow = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
};
inline Utf8Lead utf8_lead(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {1};
  if (c == 0xE0) return {2, 0xA0};
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return {2};
  if (c == 0xED) return {2, 0x80, 0x9F};
  if (c == 0xF0) return {3, 0x90};
  if (c >= 0xF1 && c <= 0xF3) return {3};
  if (c == 0xF4) return {3, 0x80, 0x8F};
  return {};
}

// The character of a one-letter escape (\" \\ \/ \b \f \n \r \t) appended; false for any other
// letter (\u among them).
inline bool unescape_letter(char c, std::string& out) {
  switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    default: return false;
  }
}

// The C locale's number reading, whatever locale the process has set: nlohmann's lexer reads a
// float with strtod in the C form too (it swaps in the locale's decimal point).
inline locale_t c_locale() {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr);
  return c;
}

// A float's text as nlohmann's lexer hands it on: with the locale's decimal point.
inline void with_locale_point(std::string& text, char point) {
  if (point == '.') return;
  for (char& ch : text)
    if (ch == '.') ch = point;
}

}  // namespace mavrel::json::lexing
