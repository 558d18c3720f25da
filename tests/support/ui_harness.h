#pragma once
// Helpers for tests of the real window under Xvfb: driving the GTK main loop with a bound, running
// script in the page, snapshots. Header-only: only the window tests, which link the shell, use it.
#include "shell/run_window.h"
#include "shell/shell.h"
#include "uploader/path_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace mavrel::testing {

// The window on the built-in page, built as start-up builds it, with the given handler of the
// page's commands; the text of what failed when it cannot be built.
inline Result<std::unique_ptr<shell::Application>, std::string> build_window(shell::CommandHandler handler) {
  auto description = shell::build_description_on_own_thread(shell::embedded_assets());
  if (!description) return err(std::move(description).error());
  return shell::Builder()
      .invoke_handler(std::move(handler))
      .path_text(uploader::pathtext::path_to_text)
      .build(std::move(description).value());
}

// WebKitGTK's sandbox stays on unless a test run asks to turn it off (some CI containers cannot
// create the namespaces it needs): MAVREL_TEST_NO_WEBKIT_SANDBOX=1. The program never reads this.
// The tests do not use the accessibility bus; without it no test waits on its time-outs when the
// machine is busy.
inline void apply_test_environment() {
  const char* off = std::getenv("MAVREL_TEST_NO_WEBKIT_SANDBOX");
  if (off && std::string(off) == "1") setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
}

// Runs the default main loop until pred() holds. The bound only keeps a broken test from hanging;
// no test relies on how long anything takes.
inline bool pump_until(const std::function<bool()>& pred, std::chrono::seconds bound = std::chrono::seconds(90)) {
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

// Handles whatever is ready now, the X server's pending events included.
inline void pump_pending() {
  gdk_display_sync(gdk_display_get_default());
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

// Runs the body of an async script function in the page's main world and returns what it returns,
// as JSON. A thrown value or a rejected promise gives the error's text.
inline Result<nlohmann::json, std::string> call_js(WebKitWebView* view, const std::string& body) {
  struct Out {
    bool done = false;
    std::optional<Result<nlohmann::json, std::string>> result;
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
            o->result.emplace(nlohmann::json());
          } else {
            char* json = jsc_value_to_json(value, 0);
            o->result.emplace(nlohmann::json::parse(json ? json : "null", nullptr, false));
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

// Waits until the view has finished loading a document at the given address (any, when empty).
inline bool wait_loaded(WebKitWebView* view, const std::string& uri = {}) {
  return pump_until([&] {
    const char* current = webkit_web_view_get_uri(view);
    return !webkit_web_view_is_loading(view) && current && (uri.empty() || uri == current);
  });
}

// Where window tests leave their snapshots: in the build folder, so that the normal and the
// sanitizer build can run their tests at the same time.
inline std::filesystem::path artifacts_dir() {
  auto dir = std::filesystem::path(MAVREL_ARTIFACTS_DIR);
  std::filesystem::create_directories(dir);
  return dir;
}

// Saves what the view shows as a PNG file.
inline bool save_snapshot(WebKitWebView* view, const std::filesystem::path& file) {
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
