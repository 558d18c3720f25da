/*
 * Builder collects the command handler and the path form, and build turns a description into an
 * Application. It makes a random channel token, builds the Bridge with that token, and opens the
 * WebWindow with the bridge's page scripts and the bridge as its page sink. Then it points the
 * bridge at the window. The Application owns both through Impl and passes each call straight to
 * the window.
 */
#include "shell/shell.h"

#include "platform/random.h"
#include "shell/bridge.h"
#include "shell/web_window.h"

#include <utility>

namespace mavrel::shell {
namespace {

// Returns 48 lowercase hex characters from 24 random bytes, high nibble first (the byte 0xa7 gives
// "a7"). It returns an empty string when no random bytes come, and build reports that as an error.
std::string make_token() {
  unsigned char raw[24];
  if (!platform::random_bytes(raw, sizeof raw)) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string t;
  for (unsigned char b : raw) t += {kHex[b >> 4], kHex[b & 15]};
  return t;
}

}  // namespace

struct Application::Impl {
  AppDescription description;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<WebWindow> window;  // destroyed before the bridge, which it tells of its end
};

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
Builder& Builder::path_text(PathText text) {
  path_text_ = std::move(text);
  return *this;
}

Result<std::unique_ptr<Application>, std::string> Builder::build(AppDescription description) {
  if (!handler_) return err(std::string("no command handler was registered"));
  if (!path_text_) return err(std::string("no form of paths as text was registered"));
  auto impl = std::make_unique<Application::Impl>();
  // The description moves into Impl before the bridge and window see it, because the window keeps
  // a reference to it.
  impl->description = std::move(description);
  std::string token = make_token();
  if (token.empty()) return err(std::string("no random source for the page's channel"));
  impl->bridge = std::make_unique<Bridge>(impl->description, handler_, path_text_, std::move(token));
  auto window = WebWindow::open(impl->description, impl->bridge->page_scripts(), *impl->bridge);
  if (!window) return err(std::move(window).error());
  impl->window.reset(window.value());
  impl->bridge->show_in(impl->window.get());
  return std::unique_ptr<Application>(new Application(std::move(impl)));
}

Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Application::~Application() = default;

void Application::run_event_loop() { impl_->window->run_event_loop(); }
bool Application::window_open() const { return impl_->window->is_open(); }
void Application::close() { impl_->window->close(); }
GtkWindow* Application::window() const { return impl_->window->window(); }
WebKitWebView* Application::web_view() const { return impl_->window->view(); }

}  // namespace mavrel::shell
