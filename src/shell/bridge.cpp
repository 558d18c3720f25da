#include "shell/bridge.h"

#include "shell/answer_delta.h"
#include "shell/messages.h"
#include "shell/page_policy.h"
#include "shell/reply.h"

#include <utility>

namespace mavrel::shell {
namespace {

constexpr std::string_view kChannel = "mavrel";

// The JSON text of a string (the token is made of hexadecimal digits only).
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

Bridge::Bridge(const AppDescription& description, CommandHandler handler, PathText path_text, std::string token)
    : description_(description), handler_(std::move(handler)), path_text_(std::move(path_text)),
      token_(std::move(token)), answers_(std::make_shared<AnswerMemory>()) {}

Bridge::~Bridge() {
  if (content_) g_signal_handlers_disconnect_matched(content_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
}

bool Bridge::attach(WebKitUserContentManager* content) {
  content_ = content;
  // hostBridge: the scripts, in the main frame of the local page only, before its own script. The
  // first is a function expression that is called with the channel's token.
  const std::string origin_pattern = std::string(kOrigin) + "/*";
  const char* allow[] = {origin_pattern.c_str(), nullptr};
  for (size_t i = 0; i < description_.scripts.size(); ++i) {
    std::string source = description_.scripts[i];
    if (i == 0) source += "(" + quoted(token_) + ");";
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  const std::string channel(kChannel);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.c_str(), nullptr))
    return false;
  g_signal_connect(content, ("script-message-with-reply-received::" + channel).c_str(), G_CALLBACK(on_message), this);
  return true;
}

void Bridge::show_in(WebKitWebView* view, GtkWindow* window) {
  view_ = view;
  window_ = window;
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
  static_cast<Bridge*>(self)->receive(value, reply);
  return TRUE;
}

void Bridge::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto refuse = [&](std::string_view text) {
    PendingReply(reply, jsc_value_get_context(value), "").answer(err(std::string(text)));
  };
  // Only the page served locally in this window may call; the token tells its own script from
  // anything else that reaches the channel (another origin navigated to, or a frame inside).
  if (!view_ || !is_local_page(webkit_web_view_get_uri(view_)) || !jsc_value_is_string(value))
    return refuse(kNotLocalPageText);
  char* text = jsc_value_to_string(value);
  auto call = read_call(text ? text : "", token_);
  g_free(text);
  if (!call) return refuse(call.error());

  std::optional<RepeatedCall> repeated;
  if (call->poll) repeated = RepeatedCall{answers_, call->poll->document, call->poll->call, call->poll->held};
  const std::string& name = call->name;
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), name, std::move(repeated));
  if (!call->args_object) return pending->answer(err(invalid_arguments_text(name)));
  if (name.starts_with(kShellCommandPrefix)) {
    if (!description_.permissions.allows(name, description_.window.label))
      return pending->answer(err(command_not_allowed_text(name, description_.window.label)));
    return run_shell_command(name, call->args, std::move(pending));
  }
  if (!handler_ || !handler_(name, call->args, responder_for(pending)))
    pending->answer(err(command_not_found_text(name)));
}

void Bridge::run_shell_command(const std::string& name, const std::string& args, std::shared_ptr<PendingReply> pending) {
  if (name == kDialogOpenCommand) {
    auto options = read_dialog_options(name, args);
    if (!options) return pending->answer(err(std::move(options).error()));
    dialog_.open(window_, *options, [pending, multiple = options->multiple, path_text = path_text_](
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
    listened_.insert(std::move(event).value());
    return pending->answer(std::string("null"));
  }
  pending->answer(err(command_not_found_text(name)));
}

void Bridge::emit(const std::string& event, const std::string& payload) {
  if (!view_ || !listened_.contains(event) || !is_local_page(webkit_web_view_get_uri(view_))) return;
  const std::string script = event_script(event, payload);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace mavrel::shell
