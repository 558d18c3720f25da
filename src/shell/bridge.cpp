/*
 * Receives each message from the page's channel, checks that it comes from the locally served page
 * with the right token, and routes it. Shell commands run only after the permission table allows
 * them; all other commands go to the application's handler. A shared PendingReply carries the
 * answer back, with the poll's details so that AnswerMemory can send only what changed. emit sends
 * notifications only for events that the current page listened to, and document_changed clears
 * that set.
 */
#include "shell/bridge.h"

#include "shell/answer_delta.h"
#include "shell/messages.h"
#include "shell/reply.h"
#include "shell/texts.h"
#include "shell/web_window.h"

#include <utility>

namespace mavrel::shell {

Bridge::Bridge(const AppDescription& description, CommandHandler handler, PathText path_text, std::string token)
    : description_(description), handler_(std::move(handler)), path_text_(std::move(path_text)),
      token_(std::move(token)), answers_(std::make_shared<AnswerMemory>()) {}

std::vector<std::string> Bridge::page_scripts() const {
  std::vector<std::string> scripts = description_.scripts;
  // The token is made of hexadecimal digits: as JSON, it only needs its quotes.
  if (!scripts.empty()) scripts.front() += "(\"" + token_ + "\");";
  return scripts;
}

void Bridge::message(const char* text, bool local_page, ReplySlot* slot) {
  // Only the page served locally in this window may call; the token tells its own script from
  // anything else that reaches the channel (another origin navigated to, or a frame inside).
  auto call = local_page && text ? read_call(text, token_) : Result<PageCall, std::string_view>(err(kNotLocalPageText));
  // A call that fails to read is answered through a reply with no command name, and no poll
  // details are kept.
  if (!call) return PendingReply(slot, "").answer(err(std::string(call.error())));

  std::optional<RepeatedCall> repeated;
  if (call->poll) repeated = RepeatedCall{answers_, call->poll->document, call->poll->call, call->poll->held};
  const std::string& name = call->name;
  // Shared because the dialog's callback or the handler's responder may answer after message has
  // returned.
  auto pending = std::make_shared<PendingReply>(slot, name, std::move(repeated));
  if (!call->args_object) return pending->answer(err(invalid_arguments_text(name)));
  // The prefix is checked before the handler, so a "shell:" name never reaches the application,
  // even one that the table refuses.
  if (name.starts_with(kShellCommandPrefix)) {
    if (!description_.permissions.allows(name, description_.window.label))
      return pending->answer(err(command_not_allowed_text(name, description_.window.label)));
    return run_shell_command(name, call->args, std::move(pending));
  }
  // A missing handler, or one that returns false, counts as an unknown command; true means the
  // handler took the call.
  if (!handler_ || !handler_(name, call->args, responder_for(pending)))
    pending->answer(err(command_not_found_text(name)));
}

void Bridge::run_shell_command(const std::string& name, const std::string& args, std::shared_ptr<PendingReply> pending) {
  if (name == kDialogOpenCommand) {
    auto options = read_dialog_options(name, args);
    if (!options) return pending->answer(err(std::move(options).error()));
    dialog_.open(window_ ? window_->window() : nullptr, *options,
                 [pending, multiple = options->multiple, path_text = path_text_](
                     std::optional<std::vector<std::string>> chosen) {
                   // The file system's bytes; a name that is not text travels in the form that keeps them.
                   if (chosen)
                     for (auto& path : *chosen) path = path_text(path);
                   pending->answer(chosen_paths_answer(chosen, multiple));
                 });
    return;
  }
  if (name == kEventListenCommand) {
    auto event = read_event_name(name, args);
    if (!event) return pending->answer(err(std::move(event).error()));
    // Listening twice to one event keeps a single entry, and the set is emptied on every document
    // change.
    listened_.insert(std::move(event).value());
    return pending->answer(std::string("null"));
  }
  pending->answer(err(command_not_found_text(name)));
}

void Bridge::dragged(std::string_view type, const std::vector<std::string>* paths) {
  if (!paths) return emit("drag-drop", drag_payload(type, nullptr));
  std::vector<std::string> texts;
  texts.reserve(paths->size());
  for (const auto& path : *paths) texts.push_back(path_text_(path));
  emit("drag-drop", drag_payload(type, &texts));
}

void Bridge::emit(const std::string& event, const std::string& payload) {
  if (!window_ || !listened_.contains(event)) return;
  window_->run_script(event_script(event, payload));
}

}  // namespace mavrel::shell
