// The window: built from the application description, with the page's origin, the bridge, the
// page's policy and drag and drop put together.
#include "shell/shell.h"

#include "shell/bridge.h"
#include "shell/drag_drop.h"
#include "shell/page_policy.h"
#include "shell/page_scheme.h"

#include <gtk/gtk.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <utility>

namespace mavrel::shell {
namespace {

// Scales each 0–255 channel to 0.0–1.0, as the view's background color expects.
constexpr GdkRGBA to_gdk(Rgba c) { return {c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

// Gives 48 hex characters from 24 bytes of RAND_bytes, or an empty string when RAND_bytes fails.
// build treats the empty string as an error.
std::string make_token() {
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string t;
  for (unsigned char b : raw) t += {kHex[b >> 4], kHex[b & 15]};
  return t;
}

}  // namespace

// bridge and drop are optional so that build can construct them partway through and ~Impl can
// reset them in a chosen order. The raw pointers are null until build sets them, and on_destroy
// nulls them again.
struct Application::Impl {
  AppDescription description;
  std::optional<Bridge> bridge;
  std::optional<DropTarget> drop;

  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GMainLoop* loop = nullptr;

  ~Impl();
  GtkWindow* make_window();
};

// The order matters. The drop target goes first, since its callback calls into the bridge. Next
// the handlers that carry this Impl are disconnected, so on_destroy cannot run during teardown.
// The widgets are destroyed before the bridge, and the content manager and context refs go last.
Application::Impl::~Impl() {
  drop.reset();
  if (window) {
    g_signal_handlers_disconnect_matched(window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    if (view) g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    gtk_widget_destroy(GTK_WIDGET(window));
  }
  bridge.reset();
  if (content) g_object_unref(content);
  if (context) g_object_unref(context);
  if (loop) g_main_loop_unref(loop);
}

namespace {

using Impl = Application::Impl;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Only a commit tells the bridge a new document replaced the old one.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(data)->bridge->document_changed();
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  self->drop.reset();
  // Tells the bridge there is no view or window any more, so it cannot reach the destroyed
  // widgets.
  self->bridge->show_in(nullptr, nullptr);
  self->window = nullptr;
  self->view = nullptr;
  if (self->loop) g_main_loop_quit(self->loop);
}

}  // namespace

// Builds the toplevel from the description: name, title, default size, optional centering, and a
// CSS background rule. If the description has an icon, it also becomes the default for all
// windows.
GtkWindow* Application::Impl::make_window() {
  const WindowConfig& w = description.window;
  auto* made = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_widget_set_name(GTK_WIDGET(made), w.label.c_str());
  gtk_window_set_title(made, w.title.c_str());
  gtk_window_set_default_size(made, w.width, w.height);
  if (w.centered) gtk_window_set_position(made, GTK_WIN_POS_CENTER);
  GtkCssProvider* css = gtk_css_provider_new();
  char rule[96];
  g_snprintf(rule, sizeof rule, "window { background-color: rgba(%u,%u,%u,%.3f); }", w.background.r, w.background.g,
             w.background.b, w.background.a / 255.0);
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(made)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  if (description.default_icon) {
    const WindowIcon& icon = *description.default_icon;
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    // The icon's bytes are RGBA with alpha, so each row spans width * 4 bytes.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    GList* list = g_list_append(nullptr, pixbuf);
    gtk_window_set_default_icon_list(list);
    g_list_free(list);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }
  return made;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
Builder& Builder::path_text(PathText text) {
  path_text_ = std::move(text);
  return *this;
}

// The cheap checks come before anything is allocated. After impl exists, an early return frees it,
// and ~Impl releases only the fields already set.
Result<std::unique_ptr<Application>, std::string> Builder::build(AppDescription description) {
  if (!handler_) return err(std::string("no command handler was registered"));
  if (!path_text_) return err(std::string("no form of paths as text was registered"));
  if (!gtk_init_check(nullptr, nullptr)) return err(std::string("cannot open the display"));
  if (!description.assets.find("/index.html")) return err(std::string("the page files have no index.html"));

  auto impl = std::make_unique<Impl>();
  Impl* self = impl.get();
  // The description moves into Impl first, because d, the bridge and make_window all read it from
  // there.
  self->description = std::move(description);
  const AppDescription& d = self->description;
  const WindowConfig& w = d.window;
  std::string token = make_token();
  if (token.empty()) return err(std::string("no random source for the page's channel"));
  self->bridge.emplace(d, handler_, path_text_, std::move(token));

  // The page's web context: its own origin for the page files, and nothing kept on disk.
  self->context = webkit_web_context_new_ephemeral();
  serve_page_files(self->context, d.assets);

  self->content = webkit_user_content_manager_new();
  // attach gets the bridge's channel on the content manager; without it the page could not call
  // commands.
  if (!self->bridge->attach(self->content)) return err(std::string("cannot open the page's channel"));

  self->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->context, "user-content-manager",
                                            self->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(self->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The page is a few boxes of text: painting what changed costs little, while compositing the
  // whole view for every frame of its spinner took most of a core where the GPU is emulated (in
  // virtual machines, remote desktops, Xvfb).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  const GdkRGBA background = to_gdk(w.background);
  webkit_web_view_set_background_color(self->view, &background);
  gtk_widget_set_size_request(GTK_WIDGET(self->view), w.min_width, w.min_height);
  g_signal_connect(self->view, "load-changed", G_CALLBACK(on_load_changed), self);
  keep_to_page(self->view);

  self->window = self->make_window();
  gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));
  g_signal_connect(self->window, "destroy", G_CALLBACK(on_destroy), self);
  // The bridge learns of the view and window before the page starts loading.
  self->bridge->show_in(self->view, self->window);

  if (w.file_drop) {
    // The raw bridge pointer in the drop callback stays valid because drop is always reset before
    // bridge, both in ~Impl and in on_destroy.
    Bridge* bridge = &*self->bridge;
    self->drop.emplace(GTK_WIDGET(self->window), GTK_WIDGET(self->view), path_text_,
                       [bridge](std::string_view type, const std::vector<std::string>* paths) {
                         bridge->emit("drag-drop", drag_payload(type, paths));
                       });
  }

  // The start URL is kOrigin, a slash and start_page from the description.
  const std::string start = std::string(kOrigin) + "/" + w.start_page;
  webkit_web_view_load_uri(self->view, start.c_str());
  gtk_widget_show_all(GTK_WIDGET(self->window));
  gtk_window_present(self->window);
  return std::unique_ptr<Application>(new Application(std::move(impl)));
}

Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Application::~Application() = default;

void Application::run_event_loop() {
  // If the window is already gone, on_destroy would never quit the loop, so the function returns
  // at once.
  if (!impl_->window) return;
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(impl_->loop);
  g_main_loop_unref(impl_->loop);
  // Cleared so that a later on_destroy does not quit a freed loop.
  impl_->loop = nullptr;
}

bool Application::window_open() const { return impl_->window != nullptr; }
void Application::close() {
  // Destruction fires on_destroy, which clears the pointers and quits a running loop.
  if (impl_->window) gtk_widget_destroy(GTK_WIDGET(impl_->window));
}
GtkWindow* Application::window() const { return impl_->window; }
WebKitWebView* Application::web_view() const { return impl_->view; }

}  // namespace mavrel::shell
