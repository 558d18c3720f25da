/*
 * WebWindow::open assembles a Parts: an ephemeral web context serving the page files, a content
 * manager that injects the scripts and receives channel messages, the view, and the window. Signal
 * handlers route each page message, each committed load and the window's destruction to the
 * PageSink. Each message carries a ReplySlot, which the sink answers through return_reply and
 * frees through release_reply. Long answers are parked in the shared AnswerPickup, and the page
 * gets a fetch text in their place. on_destroy clears the widget pointers and quits the loop, so
 * is_open, run_script and the destructor all see that the window is gone.
 */
#include "shell/web_window.h"

#include "shell/answer_pickup.h"
#include "shell/drag_drop.h"
#include "shell/page_policy.h"
#include "shell/page_scheme.h"

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

namespace mavrel::shell {

// Holds one reference to the reply and one to the script context, which release_reply drops before
// it deletes the slot. Each slot is released once.
struct ReplySlot {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::shared_ptr<AnswerPickup> pickup;
};

// A text of at least kLeast characters is parked under a key, and the page receives fetch_reply's
// text for that key instead. With no pickup, or when parking gives no key, the full text goes
// inline.
void return_reply(ReplySlot* slot, std::string text) {
  if (text.size() >= AnswerPickup::kLeast && slot->pickup)
    if (auto key = slot->pickup->park(text)) text = AnswerPickup::fetch_reply(*key);
  JSCValue* value = jsc_value_new_string(slot->context, text.c_str());
  webkit_script_message_reply_return_value(slot->reply, value);
  g_object_unref(value);
}

void release_reply(ReplySlot* slot) {
  webkit_script_message_reply_unref(slot->reply);
  g_object_unref(slot->context);
  delete slot;
}

// description and sink are references, so both must outlive the window. pickup is shared with the
// page-file server and with every ReplySlot, so a slot still holds it after Parts is gone.
struct WebWindow::Parts {
  const AppDescription& description;
  PageSink& sink;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GMainLoop* loop = nullptr;
  DropTarget* drop = nullptr;
  std::shared_ptr<AnswerPickup> pickup = std::make_shared<AnswerPickup>();

  ~Parts();
};

namespace {

// Name of the script message handler; the signal detail in open is built from it.
constexpr std::string_view kChannel = "mavrel";

// Scales each 0–255 channel to 0.0–1.0; for example, 128 becomes about 0.502.
constexpr GdkRGBA to_gdk(Rgba c) { return {c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

using Parts = WebWindow::Parts;

// A slot is made for every message, refused ones included, so the sink can always answer. The text
// is passed only when the view shows the local page and the value is a string; otherwise it is
// null, and local tells the sink which case applies. Returning TRUE tells WebKit that the reply
// will be given.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<Parts*>(data);
  auto* slot = new ReplySlot{webkit_script_message_reply_ref(reply),
                             JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), self->pickup};
  const bool local = self->view && is_local_page(webkit_web_view_get_uri(self->view));
  char* text = local && jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  self->sink.message(text, local, slot);
  g_free(text);
  return TRUE;
}

// Only a commit matters: at that point the new document has replaced the old one.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<Parts*>(data);
  self->pickup->forget();  // answers that the document gone did not fetch
  self->sink.document_changed();
}

// Runs whether the user or close() destroys the window. The drop target goes first because it uses
// the widgets. The null pointers make is_open false and make run_script and ~Parts skip the
// widgets. Quitting the loop ends run_event_loop.
void on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<Parts*>(data);
  delete self->drop;
  self->drop = nullptr;
  self->window = nullptr;
  self->view = nullptr;
  self->sink.window_gone();
  if (self->loop) g_main_loop_quit(self->loop);
}

GtkWindow* make_window(const AppDescription& d) {
  const WindowConfig& w = d.window;
  auto* made = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_widget_set_name(GTK_WIDGET(made), w.label.c_str());
  gtk_window_set_title(made, w.title.c_str());
  gtk_window_set_default_size(made, w.width, w.height);
  if (w.centered) gtk_window_set_position(made, GTK_WIN_POS_CENTER);
  GtkCssProvider* css = gtk_css_provider_new();
  char rule[96];
  // Alpha is written as a fraction. For example, background {255,255,255,128} gives
  // "rgba(255,255,255,0.502)".
  g_snprintf(rule, sizeof rule, "window { background-color: rgba(%u,%u,%u,%.3f); }", w.background.r, w.background.g,
             w.background.b, w.background.a / 255.0);
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(made)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  if (d.default_icon) {
    const WindowIcon& icon = *d.default_icon;
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    // The icon's bytes are RGBA with alpha, 8 bits per channel, so each row spans width * 4 bytes.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    GList* list = g_list_append(nullptr, pixbuf);
    // The default icon list applies to the windows made from here on, this one included.
    gtk_window_set_default_icon_list(list);
    g_list_free(list);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }
  return made;
}

}  // namespace

WebWindow::Parts::~Parts() {
  delete drop;
  if (window) {
    // Disconnects the handlers that carry this Parts first, so destroying the window does not call
    // on_destroy on a Parts that is being deleted.
    g_signal_handlers_disconnect_matched(window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    gtk_widget_destroy(GTK_WIDGET(window));
  }
  if (content) {
    g_signal_handlers_disconnect_matched(content, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    g_object_unref(content);
  }
  if (context) g_object_unref(context);
  if (loop) g_main_loop_unref(loop);
}

Result<WebWindow*, std::string> WebWindow::open(const AppDescription& d, const std::vector<std::string>& scripts,
                                                PageSink& sink) {
  if (!gtk_init_check(nullptr, nullptr)) return err(std::string("cannot open the display"));
  if (!d.assets.find("/index.html")) return err(std::string("the page files have no index.html"));
  // made owns Parts until the end. Any early return deletes Parts through ~WebWindow, which
  // releases whatever has been built so far.
  WebWindow made(new Parts{d, sink});
  Parts* self = made.parts_;
  const WindowConfig& w = d.window;

  // The page's web context: its own origin for the page files, and nothing kept on disk.
  self->context = webkit_web_context_new_ephemeral();
  serve_page_files(self->context, d.assets, self->pickup);

  // hostBridge: the scripts, in the main frame of the local page only, before its own script.
  self->content = webkit_user_content_manager_new();
  const std::string origin_pattern = std::string(kOrigin) + "/*";
  const char* allow[] = {origin_pattern.c_str(), nullptr};
  for (const auto& source : scripts) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(self->content, script);
    webkit_user_script_unref(script);
  }
  const std::string channel(kChannel);
  // A null world name registers the handler in the page's default script world, the one the
  // injected scripts use.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(self->content, channel.c_str(), nullptr))
    return err(std::string("cannot open the page's channel"));
  // The detailed signal delivers only messages sent on this channel.
  g_signal_connect(self->content, ("script-message-with-reply-received::" + channel).c_str(), G_CALLBACK(on_message),
                   self);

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

  self->window = make_window(d);
  gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));
  g_signal_connect(self->window, "destroy", G_CALLBACK(on_destroy), self);
  if (w.file_drop) self->drop = new DropTarget(GTK_WIDGET(self->window), GTK_WIDGET(self->view), sink);

  // The start URL is kOrigin, a slash and start_page from the description.
  const std::string start = std::string(kOrigin) + "/" + w.start_page;
  webkit_web_view_load_uri(self->view, start.c_str());
  gtk_widget_show_all(GTK_WIDGET(self->window));
  gtk_window_present(self->window);
  // Ownership of Parts moves to the returned WebWindow. Clearing made.parts_ keeps made's
  // destructor from deleting it too.
  auto* opened = new WebWindow(self);
  made.parts_ = nullptr;
  return opened;
}

WebWindow::~WebWindow() { delete parts_; }

void WebWindow::run_event_loop() {
  // If the window is already gone, nothing would ever quit the loop, so the function returns at
  // once.
  if (!parts_->window) return;
  parts_->loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(parts_->loop);
  g_main_loop_unref(parts_->loop);
  // Cleared so that a later destruction does not quit a freed loop.
  parts_->loop = nullptr;
}

bool WebWindow::is_open() const { return parts_->window != nullptr; }

void WebWindow::close() {
  // Destruction fires on_destroy, which clears the pointers and quits a running loop.
  if (parts_->window) gtk_widget_destroy(GTK_WIDGET(parts_->window));
}

void WebWindow::run_script(const std::string& script) {
  // Does nothing once the window is destroyed or after the view has left the local page. The
  // script's result is not collected.
  if (!parts_->view || !is_local_page(webkit_web_view_get_uri(parts_->view))) return;
  webkit_web_view_evaluate_javascript(parts_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

GtkWindow* WebWindow::window() const { return parts_->window; }
WebKitWebView* WebWindow::view() const { return parts_->view; }

}  // namespace mavrel::shell
