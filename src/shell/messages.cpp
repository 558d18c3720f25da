/*
 * Turns the page channel's text into shell values and back: read_call checks a posted message's
 * token and shape, the read_* helpers pull typed options out of a call's args text, and the rest
 * build the JSON texts sent back as replies or event scripts. Every function is pure and keeps no
 * state.
 */
#include "shell/messages.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace mavrel::shell {

using nlohmann::json;

namespace {

// Texts that came from elsewhere (file names, a page's title) may hold bytes that are not UTF-8:
// they go out with replacement characters rather than fail.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

Result<PageCall, std::string_view> read_call(std::string_view message, std::string_view token) {
  auto m = json::parse(message, nullptr, false);
  // An empty token refuses every message, even one whose token field is also empty; a text that
  // fails to parse is a discarded value, not an object, and is refused here too.
  if (!m.is_object() || !m.contains("token") || m["token"] != json(std::string(token)) || token.empty()) return err(kNotLocalPageText);
  if (!m.contains("cmd") || !m["cmd"].is_string()) return err(kMalformedCallText);
  PageCall call;
  call.name = m["cmd"].get<std::string>();
  json args = m.contains("args") ? std::move(m["args"]) : json();
  // Absent and null args both become {}, so {"cmd":"x"} reads with args "{}" and args_object true;
  // an array or a number is kept as its text with args_object false.
  if (args.is_null()) args = json::object();
  call.args_object = args.is_object();
  call.args = args.dump();
  if (m.contains("poll")) {
    const auto& poll = m["poll"];
    // held must parse as a non-negative integer: 3 passes, while -1 or 3.0 make the whole call
    // malformed.
    if (!poll.is_object() || !poll.contains("doc") || !poll["doc"].is_string() || !poll.contains("held") ||
        !poll["held"].is_number_unsigned())
      return err(kMalformedCallText);
    // The key joins the name and the args text with a newline, so the same command with other
    // arguments counts as a different repeated call.
    call.poll = PageCall::Poll{poll["doc"].get<std::string>(), call.name + "\n" + call.args,
                               poll["held"].get<std::uint64_t>()};
  }
  return call;
}

Result<OpenDialogOptions, std::string> read_dialog_options(const std::string& name, std::string_view text) {
  // Text that fails to parse is not an object, so contains finds no key and every option keeps its
  // default.
  const auto args = json::parse(text, nullptr, false);
  OpenDialogOptions options;
  for (auto [key, flag] : {std::pair{"directory", &options.directory}, std::pair{"multiple", &options.multiple}}) {
    if (!args.contains(key) || args[key].is_null()) continue;
    if (!args[key].is_boolean()) return err(invalid_argument_text(key, name, "a boolean"));
    *flag = args[key].get<bool>();
  }
  if (args.contains("title") && !args["title"].is_null()) {
    if (!args["title"].is_string()) return err(invalid_argument_text("title", name, "a string"));
    options.title = args["title"].get<std::string>();
  }
  return options;
}

Result<std::string, std::string> read_event_name(const std::string& name, std::string_view text) {
  const auto args = json::parse(text, nullptr, false);
  if (!args.contains("event") || !args["event"].is_string()) return err(invalid_argument_text("event", name, "a string"));
  return args["event"].get<std::string>();
}

// A cancel gives null; a single-path dialog answers its first path, or null for an empty list, and
// a multiple one the whole list, [] included.
std::string chosen_paths_answer(const std::optional<std::vector<std::string>>& chosen, bool multiple) {
  json answer = nullptr;
  if (chosen) {
    if (multiple)
      answer = *chosen;
    else if (!chosen->empty())
      answer = chosen->front();
  }
  return dump(answer);
}

std::string ok_envelope(const std::string& answer) {
  std::string out;
  out.reserve(answer.size() + 8);
  // answer goes in as it stands, so it must already be JSON text.
  out.append("{\"ok\":").append(answer).append("}");
  return out;
}
std::string err_envelope(const std::string& text) { return dump(json{{"err", text}}); }

std::string event_script(const std::string& event, const std::string& payload) {
  return "window.__mavrelHostEmit && window.__mavrelHostEmit(" + json(event).dump() + ", " + payload + ");";
}

std::string drag_payload(std::string_view type, const std::vector<std::string>* paths) {
  json payload{{"type", type}};
  if (paths) payload["paths"] = *paths;
  return dump(payload);
}

}  // namespace mavrel::shell
