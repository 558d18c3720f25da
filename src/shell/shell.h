#pragma once
// Our webview shell: one GTK window showing the page from the embedded table in a WebKitGTK view,
// with hostBridge in the page. The page's calls arrive on the UI thread (the thread that runs the
// GTK main loop); answers may come from any thread and are carried back to it.
#include "app/app_state.h"
#include "common/result.h"
#include "shell/app_description.h"
#include "shell/file_dialog.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mavrel::shell {

// The handler of the application's own commands. Returns false, without touching the responder,
// for a name it does not know; the shell then rejects the call itself.
using CommandHandler =
    std::function<bool(app::AppState& state, const std::string& name, const nlohmann::json& args, app::Responder respond)>;

// The scheme and origin of the page.
inline constexpr std::string_view kScheme = "mavrel";
inline constexpr std::string_view kOrigin = "mavrel://app";

// The shell's own texts, with which it rejects calls itself.
std::string command_not_found_text(const std::string& name);
std::string command_not_allowed_text(const std::string& name, const std::string& window_label);
std::string invalid_arguments_text(const std::string& name);
std::string invalid_argument_text(const std::string& argument, const std::string& name, const std::string& expected);
std::string no_answer_text(const std::string& name);
inline constexpr std::string_view kNotLocalPageText =
    "refused: calls are accepted only from the page served locally in window main";
inline constexpr std::string_view kMalformedCallText = "refused: malformed call";

// The policy that every page file is served with: the page's own script (by its address, which
// the shell serves only from the embedded table, and by its digest) and style sheet, images only
// from data: addresses (the style sheet's icons), nothing else loaded, no eval, no frames, no form
// sent anywhere. WebKitGTK does not match a digest against a script loaded from a file: the
// address is what lets the script run there.
std::string page_policy(const AssetTable& assets);

// The items that the page's context menu keeps of those the view offers: none (no menu) but where
// text can be copied or edited; the clipboard's items there.
std::vector<WebKitContextMenuAction> page_menu_actions(unsigned hit_context,
                                                       const std::vector<WebKitContextMenuAction>& offered);

class Application;

class Builder {
 public:
  Builder() = default;  // the shell's defaults
  Builder& dialog(FileDialog dialog);
  Builder& manage(app::AppState state);
  Builder& invoke_handler(CommandHandler handler);
  // Opens the display, creates the window "main" from the description, shows it and starts
  // loading the start page. Fails when the display cannot be opened or a part is missing.
  Result<std::unique_ptr<Application>, std::string> build(AppDescription description);

 private:
  std::optional<FileDialog> dialog_;
  std::optional<app::AppState> state_;
  CommandHandler handler_;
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
