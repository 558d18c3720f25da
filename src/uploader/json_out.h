#pragma once
// The JSON text this engine writes itself (queue file, settings file, state snapshot), byte for
// byte: strings escape only the quotation mark, the backslash and control characters; numbers
// that are doubles take their shortest form that reads back.
#include <string>
#include <string_view>

namespace mavrel::uploader::jsonout {

// Appends s as a JSON string. Returns false, with `out` in an unspecified state, when s is not
// well-formed UTF-8.
bool append_string(std::string& out, std::string_view s);

// Appends a double in the shortest decimal form that reads back as the same value, in plain
// positional notation with at least one digit after the point for the values a file time or a
// speed can take ("0.0", "12.0", "1.5"); null when not finite.
void append_double(std::string& out, double v);

void append_uint(std::string& out, unsigned long long v);

}  // namespace mavrel::uploader::jsonout
