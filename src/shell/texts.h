#pragma once
// What the page is told by the shell itself, in one place: the texts with which it rejects a call
// that does not reach the application's handler.
#include <string>
#include <string_view>

namespace mavrel::shell {

std::string command_not_found_text(const std::string& name);
std::string command_not_allowed_text(const std::string& name, const std::string& window_label);
std::string invalid_arguments_text(const std::string& name);
std::string invalid_argument_text(const std::string& argument, const std::string& name, const std::string& expected);
std::string no_answer_text(const std::string& name);
inline constexpr std::string_view kNotLocalPageText =
    "refused: calls are accepted only from the page served locally in window main";
inline constexpr std::string_view kMalformedCallText = "refused: malformed call";

}  // namespace mavrel::shell
