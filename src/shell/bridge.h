#pragma once
// The page's end of the shell: the calls that come through the channel, the checks every call
// passes, the shell's own commands, the application's commands handed to the handler, and the
// notifications sent back to the page. On the UI thread; answers may come from any thread
// (shell/reply.h).
#include "shell/app_description.h"
#include "shell/file_dialog.h"
#include "shell/page_sink.h"
#include "shell/shell.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace mavrel::shell {

class AnswerMemory;
class WebWindow;

class Bridge final : public PageSink {
 public:
  Bridge(const AppDescription& description, CommandHandler handler, PathText path_text, std::string token);

  // The scripts to put into the page, in order: the first (the bridge, a function expression)
  // called with the channel's token.
  std::vector<std::string> page_scripts() const;
  // The window whose page calls.
  void show_in(WebWindow* window) { window_ = window; }

  void message(const char* text, bool local_page, ReplySlot* slot) override;
  void document_changed() override { listened_.clear(); }
  void dragged(std::string_view type, const std::vector<std::string>* paths) override;
  void window_gone() override { window_ = nullptr; }

  // Hands an event to the page's listeners, when the page listens to it. The payload is JSON text.
  void emit(const std::string& event, const std::string& payload);

 private:
  void run_shell_command(const std::string& name, const std::string& args, std::shared_ptr<class PendingReply> pending);

  const AppDescription& description_;
  CommandHandler handler_;
  PathText path_text_;
  std::string token_;
  FileDialog dialog_;
  std::shared_ptr<AnswerMemory> answers_;
  WebWindow* window_ = nullptr;
  std::set<std::string, std::less<>> listened_;  // events the current page listens to
};

}  // namespace mavrel::shell
