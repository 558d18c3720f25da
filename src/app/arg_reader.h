#pragma once
// What the commands read from and write as JSON, apart from the commands themselves: the
// commands' coroutines are compiled without the JSON library.
#include "common/result.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavrel::app {

// Takes a command's arguments out of the call's JSON object, one parameter at a time. Arguments
// that are no object count as an empty object (the page sends none for a command without them).
// Copies share one copy of the arguments, taken when the reader is made.
class ArgReader {
 public:
  // `command` is a name of the command table (it outlives the reader).
  ArgReader(std::string_view command, const nlohmann::json& args);

  Result<std::string, std::string> string(std::string_view key) const;
  // Nothing when the argument is not given.
  Result<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
  Result<std::vector<std::string>, std::string> strings(std::string_view key) const;

 private:
  std::string_view command_;
  std::shared_ptr<const nlohmann::json> args_;
};

// A call's arguments read from their JSON text; text that is not JSON reads as a discarded value
// (which ArgReader takes as no arguments).
std::shared_ptr<const nlohmann::json> parse_args(const std::string& text);

// The get_settings answer: compact, members in this order, "queue_notice" only when given.
std::string settings_json(const std::string& server, const std::string& email, const std::string& dest_dir,
                          const std::optional<std::string>& queue_notice);
// The text as one compact JSON string; bytes that are not UTF-8 become replacement characters.
std::string json_string(const std::string& text);

}  // namespace mavrel::app
