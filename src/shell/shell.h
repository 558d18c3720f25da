#pragma once
// Our webview shell: one GTK window showing the page from the embedded table in a WebKitGTK view,
// with hostBridge in the page. The page calls a command by name with an object of arguments; the
// shell hands the call to the command handler it was given, which answers once, from any thread.
// The calls arrive on the UI thread (the thread that runs the GTK main loop); the answers are
// carried back to it before they reach the page. The shell knows nothing of the application
// behind the handler.
#include "common/result.h"
#include "shell/app_description.h"
#include "shell/messages.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// For tests, which reach the window and the view: the toolkits' own types, declared as they
// declare them.
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace mavrel::shell {

// Answers one call exactly once, from any thread: the answer as compact JSON text, or a rejection
// text. Later answers are dropped; a call whose responder is dropped unanswered is rejected.
using Responder = std::function<void(Result<std::string, std::string>)>;

// The handler of the application's commands: the command's name, its arguments (the compact JSON
// text of an object) and the call's responder. Returns false, without touching the responder, for
// a name it does not know; the shell then rejects the call itself.
using CommandHandler = std::function<bool(const std::string& name, const std::string& args, Responder respond)>;

// How a local path (the file system's bytes) is written as text for the page: the open dialog's
// answers and dropped files.
using PathText = std::function<std::string(std::string_view path)>;

class Application;

class Builder {
 public:
  Builder() = default;  // the shell's defaults
  Builder& invoke_handler(CommandHandler handler);
  Builder& path_text(PathText text);
  // Opens the display, creates the window "main" from the description, shows it and starts
  // loading the start page. Fails when the display cannot be opened or a part is missing.
  Result<std::unique_ptr<Application>, std::string> build(AppDescription description);

 private:
  CommandHandler handler_;
  PathText path_text_;
};

class Application {
 public:
  ~Application();  // destroys the window
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the window event loop on the calling thread until the window closes.
  void run_event_loop();
  // Whether the window still exists.
  bool window_open() const;
  // Destroys the window now; the event loop then ends.
  void close();

  // For tests, which drive the main loop themselves.
  GtkWindow* window() const;
  WebKitWebView* web_view() const;

  struct Impl;

 private:
  friend class Builder;
  explicit Application(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mavrel::shell
