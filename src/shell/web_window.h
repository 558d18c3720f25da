#pragma once
// The GTK window with the WebKitGTK view on the page's origin: the page files served under their
// policy, the bridge's scripts put into the page, the channel, drag and drop, the view kept on the
// page. Everything here runs on the UI thread.
#include "common/result.h"
#include "shell/app_description.h"
#include "shell/page_sink.h"

#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace mavrel::shell {

class WebWindow {
 public:
  // Opens the display, creates the window from the description, with `scripts` put into every
  // load of the local page's main frame before its own script, shows it and starts loading the
  // start page. The description and the sink outlive the window. Fails when the display cannot be
  // opened or a part is missing.
  static Result<WebWindow*, std::string> open(const AppDescription& description, const std::vector<std::string>& scripts,
                                              PageSink& sink);
  ~WebWindow();  // destroys the window
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  // Runs the event loop on the calling thread until the window closes.
  void run_event_loop();
  bool is_open() const;
  void close();
  // Runs a script in the page, when the view shows the local page.
  void run_script(const std::string& script);

  GtkWindow* window() const;
  WebKitWebView* view() const;

  struct Parts;

 private:
  explicit WebWindow(Parts* parts) : parts_(parts) {}
  Parts* parts_;
};

}  // namespace mavrel::shell
