#pragma once
// Text that must stay on one line of a report or a message (a file name, a folder, an error text)
// with its control characters written out, so that a name cannot start a line of its own or pass
// for another column.
#include <string>
#include <string_view>

namespace mavrel {

// The text with line feed, carriage return and tab written as "\n", "\r", "\t", every other C0
// control and DEL as "\xHH", and the C1 controls, the line and paragraph separators and the
// bidirectional embeddings, overrides and isolates (which reorder what a viewer shows) as
// "\uHHHH". Everything else stays as it is, a backslash and bytes that are not UTF-8 included, so
// a name without control characters reads exactly as before.
std::string one_line(std::string_view text);

}  // namespace mavrel
