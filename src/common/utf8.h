#pragma once
// UTF-8 helpers: validation, lossy decoding and cuts that count code points.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mavrel::utf8 {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid(std::string_view s);

// The bytes with every ill-formed sequence replaced by U+FFFD (the WHATWG "maximal subpart" rule).
std::string lossy(std::string_view s);

// The bytes as text that keeps every byte: well-formed sequences stay as they are, except "%",
// which becomes "%25"; each byte of an ill-formed sequence becomes "%" and two upper-case
// hexadecimal digits ("caf\xE9" gives "caf%E9"). Different byte strings give different texts.
std::string escape(std::string_view s);
// The bytes that escape() made the text from; nothing when the text is not such a text (a "%" not
// followed by two hexadecimal digits).
std::optional<std::string> unescape(std::string_view s);

// The first n code points of well-formed UTF-8 text; the whole text when it is shorter.
// Text that is not well-formed is first made so with lossy().
std::string cut(std::string_view s, std::size_t n);

// Number of code points of well-formed UTF-8 text.
std::size_t length(std::string_view s);

// Appends the UTF-8 encoding of a code point (which must not be a surrogate).
void append(std::string& out, char32_t cp);

// Decodes the code point starting at s[i] of well-formed text and advances i past it.
char32_t next(std::string_view s, std::size_t& i);

}  // namespace mavrel::utf8
