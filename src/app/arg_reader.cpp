/*
 * Reads command arguments out of a call's JSON and writes the small JSON answers the commands
 * need. An ArgReader keeps its own shared copy of the arguments, and each read looks up one key
 * through `find`. A read that fails gives a text naming the command, the key, what was expected
 * and what was found. parse_args, settings_json and json_string turn text into JSON and JSON back
 * into compact text.
 */
#include "app/arg_reader.h"

#include "app/texts.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace mavrel::app {
namespace {

using json = nlohmann::json;

// Compact JSON; characters beyond ASCII are written as they are.
std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Gives the phrase for what was found in a rejection text: a value of 5 where a string is wanted
// reads "a number", and all three number types share that phrase.
std::string_view json_type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "a number";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    default:
      return "another value";
  }
}

// Returns null both for a missing key and for arguments that are not an object, so a discarded
// parse result reads as every argument missing.
const json* find(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

ArgReader::ArgReader(std::string_view command, const nlohmann::json& args)
    : command_(command), args_(std::make_shared<const json>(args)) {}

Result<std::string, std::string> ArgReader::string(std::string_view key) const {
  const json* v = find(*args_, key);
  if (v == nullptr) return err(texts::missing_argument(command_, key));
  if (!v->is_string()) return err(texts::invalid_argument(command_, key, "a string", json_type_name(*v)));
  return v->get<std::string>();
}

Result<std::optional<std::string>, std::string> ArgReader::optional_string(std::string_view key) const {
  // A missing key is no error here, but a key that is present must still hold a string: a null
  // value is rejected as "null".
  if (find(*args_, key) == nullptr) return std::optional<std::string>();
  auto given = string(key);
  if (!given) return err(std::move(given).error());
  return std::optional<std::string>(std::move(given).value());
}

Result<std::vector<std::string>, std::string> ArgReader::strings(std::string_view key) const {
  const json* v = find(*args_, key);
  if (v == nullptr) return err(texts::missing_argument(command_, key));
  if (!v->is_array()) {
    return err(texts::invalid_argument(command_, key, "an array of strings", json_type_name(*v)));
  }
  std::vector<std::string> out;
  out.reserve(v->size());
  // The first element that is not a string rejects the whole array; an empty array gives an empty
  // vector.
  for (const auto& e : *v) {
    if (!e.is_string()) {
      return err(texts::invalid_argument(command_, key, "an array of strings",
                                         "an array holding " + std::string(json_type_name(e))));
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string settings_json(const std::string& server, const std::string& email, const std::string& dest_dir,
                          const std::optional<std::string>& queue_notice) {
  // ordered_json keeps members in insertion order, which gives server, email, dest_dir, then
  // queue_notice.
  nlohmann::ordered_json o;
  o["server"] = server;
  o["email"] = email;
  o["dest_dir"] = dest_dir;
  if (queue_notice) o["queue_notice"] = *queue_notice;
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string json_string(const std::string& text) { return compact(json(text)); }

std::shared_ptr<const nlohmann::json> parse_args(const std::string& text) {
  // With exceptions turned off, text that is not JSON gives a discarded value instead of throwing.
  return std::make_shared<const nlohmann::json>(nlohmann::json::parse(text, nullptr, false));
}

}  // namespace mavrel::app
