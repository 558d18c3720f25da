/*
 * Builds the rejection texts the shell sends to the page from the command's name and, where
 * needed, the window label, the argument and the expected form.
 */
#include "shell/texts.h"

namespace mavrel::shell {

std::string command_not_found_text(const std::string& name) { return "command " + name + " not found"; }
std::string command_not_allowed_text(const std::string& name, const std::string& window_label) {
  return name + " not allowed on window " + window_label;
}
std::string invalid_arguments_text(const std::string& name) {
  return "invalid arguments for command " + name + ": expected an object";
}
// For argument "path", command "open" and expected "a string", this gives "invalid argument path
// for command open: expected a string".
std::string invalid_argument_text(const std::string& argument, const std::string& name, const std::string& expected) {
  return "invalid argument " + argument + " for command " + name + ": expected " + expected;
}
std::string no_answer_text(const std::string& name) { return "command " + name + " gave no answer"; }

}  // namespace mavrel::shell
