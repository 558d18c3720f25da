#pragma once
// The page's end of the shell: hostBridge's scripts put into the page, the one message channel
// ("mavrel") through which the page calls, the checks every call passes, the shell's own commands,
// and the notifications sent back to the page. Runs on the UI thread; answers may come from any
// thread (shell/reply.h).
#include "shell/app_description.h"
#include "shell/file_dialog.h"
#include "shell/shell.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

namespace mavrel::shell {

class AnswerMemory;

class Bridge {
 public:
  Bridge(const AppDescription& description, CommandHandler handler, PathText path_text, std::string token);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Puts the scripts into every load of the local page's main frame and opens the channel; false
  // when the channel cannot be opened.
  bool attach(WebKitUserContentManager* content);
  // The view whose page may call, and the window that the open dialog belongs to.
  void show_in(WebKitWebView* view, GtkWindow* window);

  // A new document starts with no listeners of its own.
  void document_changed() { listened_.clear(); }
  // Hands an event to the page's listeners, when the local page listens to it. The payload is
  // JSON text.
  void emit(const std::string& event, const std::string& payload);

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  void receive(JSCValue* value, WebKitScriptMessageReply* reply);
  void run_shell_command(const std::string& name, const std::string& args, std::shared_ptr<class PendingReply> pending);

  const AppDescription& description_;
  CommandHandler handler_;
  PathText path_text_;
  std::string token_;
  FileDialog dialog_;
  std::shared_ptr<AnswerMemory> answers_;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  std::set<std::string, std::less<>> listened_;  // events the current page listens to
};

}  // namespace mavrel::shell
