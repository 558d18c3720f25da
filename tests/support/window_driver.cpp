#include "support/window_driver.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <optional>

namespace mavrel::testing {

void apply_test_environment() {
  const char* off = std::getenv("MAVREL_TEST_NO_WEBKIT_SANDBOX");
  if (off && std::string(off) == "1") setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
}

bool pump_until(const std::function<bool()>& pred, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = pred();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    ok = pred();
  }
  g_source_remove(tick);
  return ok;
}

void pump_pending() {
  gdk_display_sync(gdk_display_get_default());
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

Result<std::string, std::string> call_js_text(WebKitWebView* view, const std::string& body) {
  struct Out {
    bool done = false;
    std::optional<Result<std::string, std::string>> result;
  } out;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (!value) {
          o->result.emplace(err(std::string(error ? error->message : "no result")));
          if (error) g_error_free(error);
        } else {
          if (jsc_value_is_undefined(value)) {
            o->result.emplace(std::string("null"));
          } else {
            char* json = jsc_value_to_json(value, 0);
            o->result.emplace(std::string(json ? json : "null"));
            g_free(json);
          }
          g_object_unref(value);
        }
        o->done = true;
      },
      &out);
  if (!pump_until([&] { return out.done; })) return err(std::string("the script did not finish"));
  return std::move(*out.result);
}

bool wait_loaded(WebKitWebView* view, const std::string& uri) {
  return pump_until([&] {
    const char* current = webkit_web_view_get_uri(view);
    return !webkit_web_view_is_loading(view) && current && (uri.empty() || uri == current);
  });
}

bool save_snapshot(WebKitWebView* view, const std::string& file) {
  struct Out {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } out;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        o->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        o->done = true;
      },
      &out);
  if (!pump_until([&] { return out.done; }) || !out.surface) return false;
  const bool ok = cairo_surface_write_to_png(out.surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(out.surface);
  return ok;
}

}  // namespace mavrel::testing
