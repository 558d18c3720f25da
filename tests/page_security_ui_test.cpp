// The page in the real window under its content policy: markup that found its way into the page
// loads nothing from elsewhere and runs nothing, eval is refused, and the window never leaves the
// app's own origin, whoever asks it to.
#include "shell/shell.h"
#include "support/display.h"
#include "support/http_server.h"
#include "support/ui_harness.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

using namespace mavrel;
using namespace mavrel::testing;
using nlohmann::json;

namespace {

class PageSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    apply_test_environment();
    MAVREL_SKIP_WITHOUT_DISPLAY();
    server_.any(".*", [](const HttpServer::Request& req, HttpServer::Response& res) {
      if (req.method == "GET" || req.method == "HEAD") {
        res.set_content("<!doctype html><title>elsewhere</title><script>window.elsewhere = true;</script>", "text/html");
      } else if (req.method == "POST") {
        res.set_content("ok", "text/plain");
      } else {
        res.status = 404;
      }
    });
    server_.start();
    base_ = server_.url("");

    auto app = build_window([](const std::string& name, const std::string&, shell::Responder respond) {
      // Enough of the back end for the page to start on its sign-in screen.
      if (name == "get_settings") respond(std::string(R"({"server":"","email":"","dest_dir":""})"));
      else if (name == "session_check") respond(std::string("null"));
      else return false;
      return true;
    });
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(app).value();
    ASSERT_TRUE(wait_loaded(view(), "mavrel://app/index.html"));
    ASSERT_TRUE(pump_until([&] {
      auto r = call_js(view(), "return !document.getElementById('login').classList.contains('hidden');");
      return r && *r == true;
    })) << "the page's own script did not run";
  }
  void TearDown() override {
    server_.stop();
  }

  WebKitWebView* view() const { return app_->web_view(); }
  json js(const std::string& body) {
    auto r = call_js(view(), body);
    EXPECT_TRUE(r) << r.error() << "\n in: " << body;
    return r ? *r : json();
  }

  HttpServer server_;  // counts every request that reaches it
  std::string base_;
  std::unique_ptr<shell::Application> app_;
};

TEST_F(PageSecurity, InjectedMarkupLoadsAndRunsNothingAndEvalIsRefused) {
  const json outcome = js(R"JS(
    const base = ')JS" + base_ + R"JS(';
    window.violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
    const add = (html) => document.body.insertAdjacentHTML('beforeend', html);
    add(`<img src="${base}/image.png">`);
    add(`<link rel="stylesheet" href="${base}/style.css">`);
    add(`<iframe src="${base}/frame"></iframe>`);
    add(`<div style="background-image: url(${base}/background.png)">x</div>`);
    add(`<img src="nothing.png" onerror="window.ranHandler = true">`);
    const remote = document.createElement('script');
    remote.src = `${base}/remote.js`;
    document.body.append(remote);
    const inline = document.createElement('script');
    inline.textContent = 'window.ranInline = true;';
    document.body.append(inline);
    const attempt = (f) => { try { f(); return 'ran'; } catch (e) { return e.name; } };
    return {
      eval: attempt(() => eval('1 + 1')),
      fn: attempt(() => new Function('return 1')()),
      fetch: await fetch(`${base}/data`).then(() => 'fetched', (e) => e.name),
      ranInline: window.ranInline ?? false,
    };)JS");
  EXPECT_EQ(outcome, (json{{"eval", "EvalError"}, {"fn", "EvalError"}, {"fetch", "TypeError"}, {"ranInline", false}}));
  // Every attempt is refused by the policy, which reports each; none reaches the server.
  ASSERT_TRUE(pump_until([&] {
    auto r = call_js(view(), "return new Set(violations).size;");
    return r && *r == 8;
  })) << js("return violations;");
  EXPECT_EQ(js("return [...new Set(violations)].sort();"),
            (json{"connect-src", "frame-src", "img-src", "script-src", "script-src-attr", "script-src-elem",
                  "style-src-attr", "style-src-elem"}));
  EXPECT_EQ(js("return [window.ranHandler ?? false, typeof document.querySelector('iframe').contentWindow?.elsewhere];"),
            (json{false, "undefined"}));
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(PageSecurity, TheWindowNeverLeavesTheAppsOrigin) {
  // Every navigation asked for, and those that the shell's handler passed on.
  NavigationWatch decisions(view());
  js("window.marker = 'still here'; return null;");

  // The page's own script, a link, and the program itself, each asking for another origin, one
  // after the other: the view decides on each, and the shell refuses it there.
  struct Attempt {
    std::string uri;
    std::function<void()> ask;
  };
  const std::string page = base_ + "/page", link = base_ + "/link", api = base_ + "/api", data = "data:text/html,<p>data</p>";
  const Attempt attempts[] = {
      {page, [&] { js("location.href = '" + page + "'; return null;"); }},
      {link, [&] { js("const a = document.createElement('a'); a.href = '" + link + "'; document.body.append(a); a.click(); return null;"); }},
      {api, [&] { load_uri(view(), api); }},
      {data, [&] { load_uri(view(), data); }},
  };
  for (const auto& attempt : attempts) {
    attempt.ask();
    ASSERT_TRUE(pump_until([&] { return decisions.asked.count(attempt.uri) > 0; })) << attempt.uri;
    EXPECT_EQ(decisions.passed.count(attempt.uri), 0u) << attempt.uri;
    EXPECT_EQ(js("return window.marker;"), "still here") << attempt.uri;
    EXPECT_EQ(view_uri(view()), "mavrel://app/index.html") << attempt.uri;
  }
  EXPECT_EQ(server_.request_count(), 0u);

  // The app's own pages still load.
  js("location.href = 'mavrel://app/index.html?again'; return null;");
  ASSERT_TRUE(wait_loaded(view(), "mavrel://app/index.html?again"));
  EXPECT_EQ(decisions.passed.count("mavrel://app/index.html?again"), 1u);
  EXPECT_EQ(js("return window.marker ?? null;"), nullptr);
}

}  // namespace
