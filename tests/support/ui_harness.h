#pragma once
// Helpers for tests of the real window under Xvfb (support/window_driver.h), with the window built
// as start-up builds it (support/window_build.h) and the page's answers as JSON.
#include "support/window_build.h"
#include "support/window_driver.h"

#include <nlohmann/json.hpp>

#include <string>

namespace mavrel::testing {

// Runs the body of an async script function in the page's main world and returns what it returns,
// as JSON. A thrown value or a rejected promise gives the error's text.
inline Result<nlohmann::json, std::string> call_js(WebKitWebView* view, const std::string& body) {
  auto text = call_js_text(view, body);
  if (!text) return err(std::move(text).error());
  return nlohmann::json::parse(*text, nullptr, false);
}

}  // namespace mavrel::testing
