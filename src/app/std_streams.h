#pragma once
// Standard output and error as the command-line mode and start-up use them: bytes written as
// given (the program's texts are UTF-8), unbuffered, so that nothing is lost when the process ends.
#include <stdexcept>
#include <string_view>

namespace mavrel::app {

// A stream the process was given could not be written.
struct StreamError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Write the whole text. When the process has no such stream (its descriptor is closed) the text is
// dropped; any other failure throws StreamError.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// Best effort, for the last message of a failing process: never throws.
void try_write_stderr(std::string_view text) noexcept;

}  // namespace mavrel::app
