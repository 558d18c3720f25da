#pragma once
// Window tests need an X display: scripts/test and CI give them Xvfb. Where there is none (a run
// without Xvfb, the ThreadSanitizer build's run) they are skipped with the reason, not failed.
// The window tests link libX11 (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

// Only the two calls we need: <X11/Xlib.h> would bring macros (None, Status, Bool, Success) that
// clash with names in our code. The same declarations as Xlib's own, so both can be included.
extern "C" {
struct _XDisplay;
_XDisplay* XOpenDisplay(const char* name);
int XCloseDisplay(_XDisplay* display);
}

namespace mavrel::testing {

// Why no window can be opened here; empty when one can. Only opens and closes a connection to the
// X server: nothing of GTK is started.
inline const std::string& no_display_reason() {
  static const std::string reason = []() -> std::string {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return "no X display: DISPLAY is not set";
    // A busy server's queue of new connections can be full for a moment (a local connect then
    // fails at once): only a display that stays closed for a while counts as none.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (_XDisplay* display = XOpenDisplay(name)) {
        XCloseDisplay(display);
        return {};
      }
      if (std::chrono::steady_clock::now() >= give_up) return std::string("cannot open the X display ") + name;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }();
  return reason;
}

}  // namespace mavrel::testing

// Skips the test, from its body or its fixture's SetUp, before anything opens a window.
#define MAVREL_SKIP_WITHOUT_DISPLAY()                                              \
  do {                                                                             \
    const std::string& mavrel_no_display = ::mavrel::testing::no_display_reason(); \
    if (!mavrel_no_display.empty()) GTEST_SKIP() << mavrel_no_display;             \
  } while (false)
