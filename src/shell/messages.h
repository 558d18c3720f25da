#pragma once
// What travels on the page's channel, as text: the calls the bridge posts, the shell's own
// rejections (their texts in texts.h), the envelopes of answers and the notifications sent to the
// page. Pure functions of text, so that the files that speak to GTK and WebKit never parse JSON
// themselves.
#include "common/result.h"
#include "shell/texts.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavrel::shell {

// One call of the page: {token, cmd, args[, poll: {doc, held}]}.
struct PageCall {
  std::string name;
  std::string args;          // compact JSON text; an absent or null args is "{}"
  bool args_object = true;   // whether args is an object (the only form a command takes)
  // A call that the page repeats names its document and the number of the answer it holds.
  struct Poll {
    std::string document;
    std::string call;  // the command and its arguments: what tells two repeated calls apart
    std::uint64_t held = 0;
  };
  std::optional<Poll> poll;
};

// Reads a message of the channel. A message without the channel's token (or when there is none)
// is refused with kNotLocalPageText; one without a command name, or with a poll that does not
// read, with kMalformedCallText.
Result<PageCall, std::string_view> read_call(std::string_view message, std::string_view token);

// The open dialog's options from a call's arguments.
struct OpenDialogOptions {
  bool directory = false;  // folders are chosen, not files
  bool multiple = false;   // several may be chosen
  std::optional<std::string> title;
};
Result<OpenDialogOptions, std::string> read_dialog_options(const std::string& name, std::string_view args);
// The event that a listen call names.
Result<std::string, std::string> read_event_name(const std::string& name, std::string_view args);

// The open dialog's answer: null when nothing was chosen (cancelled), else the one path or, for a
// dialog of several, the list of them.
std::string chosen_paths_answer(const std::optional<std::vector<std::string>>& chosen, bool multiple);

// The text a reply carries: {"ok": answer} or {"err": text}.
std::string ok_envelope(const std::string& answer);
std::string err_envelope(const std::string& text);

// The script that hands an event and its payload (JSON text) to the bridge's listeners.
std::string event_script(const std::string& event, const std::string& payload);
// The payload of a drag-and-drop notification: {type} or, for a drop, {paths, type}.
std::string drag_payload(std::string_view type, const std::vector<std::string>* paths);

}  // namespace mavrel::shell
