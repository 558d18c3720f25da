#pragma once
// Helpers for tests of the real window under Xvfb, without the JSON library or the shell
// (support/ui_harness.h adds them): driving the GTK main loop with a bound, running script in the
// page, snapshots. GTK and WebKit stay in window_driver.cpp (library mavrel_window_driver), so that a
// test that only talks to the page compiles neither; a test that reaches the window or the view
// itself includes them.
#include "common/result.h"

#include <chrono>
#include <functional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace mavrel::testing {

// WebKitGTK's sandbox stays on unless a test run asks to turn it off (some CI containers cannot
// create the namespaces it needs): MAVREL_TEST_NO_WEBKIT_SANDBOX=1. The program never reads this.
// The tests do not use the accessibility bus; without it no test waits on its time-outs when the
// machine is busy.
void apply_test_environment();

// Runs the default main loop until pred() holds. The bound only keeps a broken test from hanging;
// no test relies on how long anything takes.
bool pump_until(const std::function<bool()>& pred, std::chrono::seconds bound = std::chrono::seconds(90));

// Handles whatever is ready now, the X server's pending events included.
void pump_pending();

// Runs the body of an async script function in the page's main world and returns what it returns,
// as JSON text ("null" for undefined). A thrown value or a rejected promise gives the error's text.
Result<std::string, std::string> call_js_text(WebKitWebView* view, const std::string& body);

// Waits until the view has finished loading a document at the given address (any, when empty).
bool wait_loaded(WebKitWebView* view, const std::string& uri = {});

// Saves what the view shows as a PNG file.
bool save_snapshot(WebKitWebView* view, const std::string& file);

}  // namespace mavrel::testing
