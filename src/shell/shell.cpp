#include "shell/shell.h"

#include "app/shell_texts.h"
#include "shell/answer_delta.h"
#include "uploader/path_text.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <utility>
#include <vector>

namespace mavrel::shell {

std::string command_not_found_text(const std::string& name) { return app::texts::unknown_command(name); }
std::string command_not_allowed_text(const std::string& name, const std::string& window_label) {
  return name + " not allowed on window " + window_label;
}
std::string invalid_arguments_text(const std::string& name) {
  return "invalid arguments for command " + name + ": expected an object";
}
std::string invalid_argument_text(const std::string& argument, const std::string& name, const std::string& expected) {
  return "invalid argument " + argument + " for command " + name + ": expected " + expected;
}
std::string no_answer_text(const std::string& name) { return "command " + name + " gave no answer"; }

std::string page_policy(const AssetTable& assets) {
  std::string script = std::string(kOrigin) + "/app.js";
  if (!assets.script_digest.empty()) script += " " + std::string(assets.script_digest);
  return "default-src 'none'; script-src " + script + "; style-src " + std::string(kOrigin) +
         "/style.css; img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

namespace {

constexpr std::string_view kChannel = "mavrel";
constexpr GdkRGBA to_gdk(Rgba c) { return {c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

std::string make_token() {
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string t;
  for (unsigned char b : raw) t += {kHex[b >> 4], kHex[b & 15]};
  return t;
}

// Whether a URI belongs to the page's own origin.
bool is_local_page(const char* uri) {
  if (!uri) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const bool local = scheme && host && kScheme == scheme && std::string_view(host) == "app" && g_uri_get_port(parsed) == -1;
  g_uri_unref(parsed);
  return local;
}

// A call that the page repeats (its poll): its answer goes through the document's memory of
// answers, which sends only what changed since the answer the page holds.
struct RepeatedCall {
  std::shared_ptr<AnswerMemory> memory;
  std::string document;
  std::string call;
  std::uint64_t held = 0;
};

// One call of the page, answered exactly once, from any thread; the answer reaches the page on the
// UI thread. A call that is dropped unanswered is rejected.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::string name,
               std::optional<RepeatedCall> repeated = std::nullopt)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))),
        name_(std::move(name)), repeated_(std::move(repeated)) {}
  // The last holder may be a thread of the run time. The reply and the context go with the answer,
  // which lets them go on the UI thread: the last release of either runs WebKit's and the JavaScript
  // engine's own teardown, which must not run on another thread.
  ~PendingReply() {
    if (!answered_.load()) answer(err(no_answer_text(name_)));
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(Result<std::string, std::string> result) {
    if (answered_.exchange(true)) return;
    auto* d = new Delivery{std::exchange(reply_, nullptr), std::exchange(context_, nullptr), std::move(result),
                           repeated_};
    // The UI thread is the one that runs the default main context. Any other thread hands the
    // answer over through an idle source: g_main_context_invoke would run it right there whenever
    // it could take the context while the UI thread is between two iterations.
    if (g_main_context_is_owner(g_main_context_default())) {
      deliver(d);
      release(d);
      return;
    }
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &deliver, d, &release);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }

 private:
  struct Delivery {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    Result<std::string, std::string> result;
    std::optional<RepeatedCall> repeated;

    // Made on the UI thread, in the order the replies go out: the memory of answers relies on it.
    std::string envelope() {
      if (!result)
        return nlohmann::json{{"err", result.error()}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      if (repeated)
        return repeated->memory->reply(repeated->document, repeated->call, repeated->held, std::move(result).value());
      return "{\"ok\":" + result.value() + "}";
    }
  };
  static gboolean deliver(gpointer data) {
    auto* d = static_cast<Delivery*>(data);
    std::string envelope = d->envelope();
    // The page takes text only: bytes that are not UTF-8 (a file name from another system that a
    // writer let through) reach it as replacement characters rather than as a broken answer.
    if (!g_utf8_validate(envelope.data(), static_cast<gssize>(envelope.size()), nullptr)) {
      gchar* valid = g_utf8_make_valid(envelope.data(), static_cast<gssize>(envelope.size()));
      envelope = valid;
      g_free(valid);
    }
    JSCValue* value = jsc_value_new_string(d->context, envelope.c_str());
    webkit_script_message_reply_return_value(d->reply, value);
    g_object_unref(value);
    return G_SOURCE_REMOVE;
  }
  static void release(gpointer data) {
    auto* d = static_cast<Delivery*>(data);
    webkit_script_message_reply_unref(d->reply);
    g_object_unref(d->context);
    delete d;
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::string name_;
  std::optional<RepeatedCall> repeated_;
  std::atomic<bool> answered_{false};
};

app::Responder responder_for(std::shared_ptr<PendingReply> pending) {
  return [pending = std::move(pending)](Result<std::string, std::string> r) { pending->answer(std::move(r)); };
}

// A copy of the page files for the scheme handler, which may outlive the application object.
void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* table = static_cast<const AssetTable*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve(*table, path ? path : "");
  if (!served) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  // The view reads the type from these headers once they are given (a script without it would not run).
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", page_policy(*table).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

struct Application::Impl {
  AppDescription description;
  app::AppState state;
  CommandHandler handler;
  FileDialog dialog;
  std::string token;
  std::shared_ptr<AnswerMemory> answers = std::make_shared<AnswerMemory>();

  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GMainLoop* loop = nullptr;

  std::set<std::string, std::less<>> listened;  // events the current page listens to

  // Drag and drop over the window.
  bool drag_inside = false;
  bool dropping = false;
  guint pending_leave = 0;

  ~Impl();
  void receive(JSCValue* value, WebKitScriptMessageReply* reply);
  void run_shell_command(const std::string& name, const nlohmann::json& args, std::shared_ptr<PendingReply> pending);
  void emit(const std::string& event, const nlohmann::json& payload);
  void emit_drag(const char* type, const std::vector<std::string>* paths = nullptr);
};

Application::Impl::~Impl() {
  if (pending_leave) g_source_remove(pending_leave);
  if (window) {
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

void Application::Impl::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto refuse = [&](std::string_view text) {
    PendingReply(reply, jsc_value_get_context(value), "").answer(err(std::string(text)));
  };
  // Only the page served locally in this window may call; the token tells its own script from
  // anything else that reaches the channel (another origin navigated to, or a frame inside).
  if (!is_local_page(webkit_web_view_get_uri(view)) || !jsc_value_is_string(value)) return refuse(kNotLocalPageText);
  char* text = jsc_value_to_string(value);
  auto message = nlohmann::json::parse(text ? text : "", nullptr, false);
  g_free(text);
  if (!message.is_object() || !message.contains("token") || message["token"] != token || token.empty())
    return refuse(kNotLocalPageText);
  if (!message.contains("cmd") || !message["cmd"].is_string()) return refuse(kMalformedCallText);
  const std::string name = message["cmd"].get<std::string>();
  nlohmann::json args = message.contains("args") ? std::move(message["args"]) : nlohmann::json();
  if (args.is_null()) args = nlohmann::json::object();

  // A call that the page repeats names its document and the number of the answer it holds.
  std::optional<RepeatedCall> repeated;
  if (message.contains("poll")) {
    const auto& poll = message["poll"];
    if (!poll.is_object() || !poll.contains("doc") || !poll["doc"].is_string() || !poll.contains("held") ||
        !poll["held"].is_number_unsigned())
      return refuse(kMalformedCallText);
    repeated = RepeatedCall{answers, poll["doc"].get<std::string>(), name + "\n" + args.dump(),
                            poll["held"].get<std::uint64_t>()};
  }

  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), name, std::move(repeated));
  if (!args.is_object()) return pending->answer(err(invalid_arguments_text(name)));
  if (name.starts_with(kShellCommandPrefix)) {
    if (!description.permissions.allows(name, description.window.label))
      return pending->answer(err(command_not_allowed_text(name, description.window.label)));
    return run_shell_command(name, args, std::move(pending));
  }
  if (!handler || !handler(state, name, args, responder_for(pending)))
    pending->answer(err(command_not_found_text(name)));
}

void Application::Impl::run_shell_command(const std::string& name, const nlohmann::json& args,
                                          std::shared_ptr<PendingReply> pending) {
  if (name == kDialogOpenCommand) {
    OpenDialogOptions options;
    for (auto [key, flag] : {std::pair{"directory", &options.directory}, std::pair{"multiple", &options.multiple}}) {
      if (!args.contains(key) || args[key].is_null()) continue;
      if (!args[key].is_boolean()) return pending->answer(err(invalid_argument_text(key, name, "a boolean")));
      *flag = args[key].get<bool>();
    }
    if (args.contains("title") && !args["title"].is_null()) {
      if (!args["title"].is_string()) return pending->answer(err(invalid_argument_text("title", name, "a string")));
      options.title = args["title"].get<std::string>();
    }
    dialog.open(window, options, [pending](nlohmann::json answer) {
      pending->answer(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    });
    return;
  }
  if (name == kEventListenCommand) {
    if (!args.contains("event") || !args["event"].is_string())
      return pending->answer(err(invalid_argument_text("event", name, "a string")));
    listened.insert(args["event"].get<std::string>());
    return pending->answer(std::string("null"));
  }
  pending->answer(err(command_not_found_text(name)));
}

void Application::Impl::emit(const std::string& event, const nlohmann::json& payload) {
  if (!listened.contains(event) || !is_local_page(webkit_web_view_get_uri(view))) return;
  const std::string script = "window.__mavrelHostEmit && window.__mavrelHostEmit(" + nlohmann::json(event).dump() +
                             ", " + payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void Application::Impl::emit_drag(const char* type, const std::vector<std::string>* paths) {
  nlohmann::json payload{{"type", type}};
  if (paths) payload["paths"] = *paths;
  emit("drag-drop", payload);
}

namespace {

using Impl = Application::Impl;

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  static_cast<Impl*>(data)->receive(value, reply);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document starts with no listeners of its own.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(data)->listened.clear();
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  self->window = nullptr;
  self->view = nullptr;
  if (self->loop) g_main_loop_quit(self->loop);
}

// Files dragged over the window. The view itself takes no drops, so a dropped file never opens in
// it; the window takes lists of URIs and tells the page. GTK signals a leave before every drop,
// so a leave is held back until the main loop is idle and dropped when a drop followed it.
bool offers_uri_list(GtkWidget* widget, GdkDragContext* context) {
  return gtk_drag_dest_find_target(widget, context, nullptr) != GDK_NONE;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (!offers_uri_list(widget, context)) return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  if (self->pending_leave) {  // moved on without leaving: the held-back leave is void
    g_source_remove(self->pending_leave);
    self->pending_leave = 0;
  }
  self->emit_drag(self->drag_inside ? "over" : "enter");
  self->drag_inside = true;
  return TRUE;
}

gboolean send_leave(gpointer data) {
  auto* self = static_cast<Impl*>(data);
  self->pending_leave = 0;
  self->drag_inside = false;
  self->emit_drag("leave");
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (self->drag_inside && !self->dropping && !self->pending_leave)
    self->pending_leave = g_idle_add(&send_leave, self);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  GdkAtom target = gtk_drag_dest_find_target(widget, context, nullptr);
  if (target == GDK_NONE) return FALSE;
  if (self->pending_leave) {  // the leave that comes before every drop
    g_source_remove(self->pending_leave);
    self->pending_leave = 0;
  }
  self->dropping = true;
  gtk_drag_get_data(widget, context, target, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer user) {
  auto* self = static_cast<Impl*>(user);
  if (!self->dropping) return;
  self->dropping = false;
  self->drag_inside = false;
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u && *u; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);  // not a local file: left out
    if (path) paths.push_back(uploader::pathtext::path_to_text(path));
    g_free(path);
  }
  g_strfreev(uris);
  gtk_drag_finish(context, TRUE, FALSE, time);
  self->emit_drag("drop", &paths);
}

// The page never leaves its own origin: every navigation elsewhere, and every new window, is
// refused, whoever asks for it.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_local_page(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The view's own menu offers navigation (Reload restarts the page in the middle of an upload):
// only the clipboard's items are left, in text fields and on selected text.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  std::vector<WebKitContextMenuAction> offered;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next)
    offered.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(l->data)));
  const auto kept = page_menu_actions(webkit_hit_test_result_get_context(hit), offered);
  std::vector<WebKitContextMenuItem*> dropped;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (std::find(kept.begin(), kept.end(), webkit_context_menu_item_get_stock_action(item)) == kept.end())
      dropped.push_back(item);
  }
  for (auto* item : dropped) webkit_context_menu_remove(menu, item);
  return kept.empty();  // TRUE: no menu at all
}

}  // namespace

std::vector<WebKitContextMenuAction> page_menu_actions(unsigned hit_context,
                                                       const std::vector<WebKitContextMenuAction>& offered) {
  std::vector<WebKitContextMenuAction> kept;
  const bool editable = hit_context & WEBKIT_HIT_TEST_RESULT_CONTEXT_EDITABLE;
  const bool selection = hit_context & WEBKIT_HIT_TEST_RESULT_CONTEXT_SELECTION;
  if (!editable && !selection) return kept;
  for (auto action : offered) {
    switch (action) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        kept.push_back(action);
        break;
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        if (editable) kept.push_back(action);
        break;
      default:
        break;
    }
  }
  return kept;
}

Builder& Builder::dialog(FileDialog dialog) {
  dialog_ = dialog;
  return *this;
}
Builder& Builder::manage(app::AppState state) {
  state_ = std::move(state);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Result<std::unique_ptr<Application>, std::string> Builder::build(AppDescription description) {
  if (!state_) return err(std::string("no application state was registered"));
  if (!dialog_) return err(std::string("no dialog component was registered"));
  if (!handler_) return err(std::string("no command handler was registered"));
  if (!gtk_init_check(nullptr, nullptr)) return err(std::string("cannot open the display"));
  if (!description.assets.find("/index.html")) return err(std::string("the page files have no index.html"));

  auto impl = std::make_unique<Impl>();
  impl->description = std::move(description);
  impl->state = *state_;
  impl->handler = handler_;
  impl->dialog = *dialog_;
  impl->token = make_token();
  if (impl->token.empty()) return err(std::string("no random source for the page's channel"));
  Impl* self = impl.get();
  const AppDescription& d = self->description;
  const WindowConfig& w = d.window;

  // The page's web context: its own origin for the page files, and nothing kept on disk.
  self->context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(self->context, std::string(kScheme).c_str(), &serve_request,
                                         new AssetTable(d.assets), [](gpointer p) { delete static_cast<AssetTable*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(self->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_local(security, std::string(kScheme).c_str());

  // hostBridge: the two scripts, in the main frame of the local page only, before its own script.
  self->content = webkit_user_content_manager_new();
  const std::string origin_pattern = std::string(kOrigin) + "/*";
  const char* allow[] = {origin_pattern.c_str(), nullptr};
  for (size_t i = 0; i < d.scripts.size(); ++i) {
    std::string source = d.scripts[i];
    if (i == 0) source += "(" + nlohmann::json(self->token).dump() + ");";
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(self->content, script);
    webkit_user_script_unref(script);
  }
  const std::string channel(kChannel);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(self->content, channel.c_str(), nullptr))
    return err(std::string("cannot open the page's channel"));
  g_signal_connect(self->content, ("script-message-with-reply-received::" + channel).c_str(),
                   G_CALLBACK(on_script_message), self);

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
  g_signal_connect(self->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(self->view, "context-menu", G_CALLBACK(on_context_menu), nullptr);

  self->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_widget_set_name(GTK_WIDGET(self->window), w.label.c_str());
  gtk_window_set_title(self->window, w.title.c_str());
  gtk_window_set_default_size(self->window, w.width, w.height);
  if (w.centered) gtk_window_set_position(self->window, GTK_WIN_POS_CENTER);
  {
    GtkCssProvider* css = gtk_css_provider_new();
    char rule[96];
    g_snprintf(rule, sizeof rule, "window { background-color: rgba(%u,%u,%u,%.3f); }", w.background.r,
               w.background.g, w.background.b, w.background.a / 255.0);
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(self->window)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  if (d.default_icon) {
    const WindowIcon& icon = *d.default_icon;
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                  icon.width * 4);
    GList* list = g_list_append(nullptr, pixbuf);
    gtk_window_set_default_icon_list(list);
    g_list_free(list);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }
  gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));
  g_signal_connect(self->window, "destroy", G_CALLBACK(on_destroy), self);

  if (w.file_drop) {
    gtk_drag_dest_unset(GTK_WIDGET(self->view));
    static const GtkTargetEntry kUriList[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    gtk_drag_dest_set(GTK_WIDGET(self->window), static_cast<GtkDestDefaults>(0), kUriList, 1, GDK_ACTION_COPY);
    g_signal_connect(self->window, "drag-motion", G_CALLBACK(on_drag_motion), self);
    g_signal_connect(self->window, "drag-leave", G_CALLBACK(on_drag_leave), self);
    g_signal_connect(self->window, "drag-drop", G_CALLBACK(on_drag_drop), self);
    g_signal_connect(self->window, "drag-data-received", G_CALLBACK(on_drag_data_received), self);
  }

  const std::string start = std::string(kOrigin) + "/" + w.start_page;
  webkit_web_view_load_uri(self->view, start.c_str());
  gtk_widget_show_all(GTK_WIDGET(self->window));
  gtk_window_present(self->window);
  return std::unique_ptr<Application>(new Application(std::move(impl)));
}

Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Application::~Application() = default;

void Application::run_event_loop() {
  if (!impl_->window) return;
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(impl_->loop);
  g_main_loop_unref(impl_->loop);
  impl_->loop = nullptr;
}

bool Application::window_open() const { return impl_->window != nullptr; }
GtkWindow* Application::window() const { return impl_->window; }
WebKitWebView* Application::web_view() const { return impl_->view; }

}  // namespace mavrel::shell
