// The page files: the table that the build makes from ui/, and how the window's origin serves it.
#include "shell/asset_table.h"
#include "shell/page_policy.h"
#include "shell/shell.h"
#include "support/child_process.h"
#include "support/display.h"
#include "support/temp_dir.h"
#include "support/ui_harness.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace mavrel;
using namespace mavrel::testing;
using nlohmann::json;

namespace {

std::string source_file(const std::string& name) {
  return read_file(std::filesystem::path(MAVREL_SOURCE_DIR) / "ui" / name);
}

// A table of the test's own, compressed as the build does it.
class OwnTable {
 public:
  explicit OwnTable(std::vector<std::pair<std::string, std::string>> files) {
    for (auto& [key, text] : files) {
      std::string packed(BrotliEncoderMaxCompressedSize(text.size()), '\0');
      size_t size = packed.size();
      EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                        reinterpret_cast<const uint8_t*>(text.data()), &size,
                                        reinterpret_cast<uint8_t*>(packed.data())));
      packed.resize(size);
      storage_.push_back({key, std::move(packed)});
    }
    for (auto& [key, packed] : storage_)
      rows_.push_back({key, {reinterpret_cast<const unsigned char*>(packed.data()), packed.size()}});
  }
  shell::AssetTable table() const { return {rows_, "'sha256-test'"}; }

 private:
  std::vector<std::pair<std::string, std::string>> storage_;
  std::vector<shell::AssetRow> rows_;
};

// The page: its start page, its style sheet, and its script with the modules it imports.
constexpr const char* kPageFiles[] = {"index.html", "style.css",  "app.js",     "format.js",  "dom.js",
                                      "state.js",   "dialogs.js", "presses.js", "queue.js",   "footer.js",
                                      "report.js",  "drawing.js", "session.js", "picker.js",  "signin.js"};

TEST(PageFiles, EmbeddedTableHoldsEveryPageFileCompressed) {
  const auto& table = shell::embedded_assets();
  ASSERT_EQ(table.rows.size(), std::size(kPageFiles));
  for (const char* name : kPageFiles) {
    const auto* row = table.find(std::string("/") + name);
    ASSERT_NE(row, nullptr) << name;
    auto text = shell::decompress(*row);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, source_file(name)) << name;
    EXPECT_LT(row->compressed.size(), text->size()) << name;
  }
  EXPECT_EQ(table.find("index.html"), nullptr);  // keys are found only exactly
  EXPECT_EQ(table.find("/INDEX.HTML"), nullptr);
}

// Each module of the script is allowed by the policy by its address, and the start page fetches it
// with itself (a module found only by its importer would wait for that one); nothing else may run.
TEST(PageFiles, EveryModuleIsAllowedByThePolicyAndFetchedWithTheStartPage) {
  const std::string policy = shell::page_policy(shell::embedded_assets());
  const auto from = policy.find("script-src ");
  ASSERT_NE(from, std::string::npos) << policy;
  const auto to = policy.find(';', from);
  std::vector<std::string> allowed;
  std::istringstream words(policy.substr(from + 11, to - from - 11));
  for (std::string w; words >> w;) allowed.push_back(w);
  std::vector<std::string> modules;
  for (const std::string name : kPageFiles)
    if (name.ends_with(".js")) modules.push_back("mavrel://app/" + name);
  std::vector<std::string> expected = modules;
  expected.push_back(std::string(shell::embedded_assets().script_digest));
  std::sort(allowed.begin(), allowed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(allowed, expected);

  const std::string start = source_file("index.html");
  for (const auto& address : modules) {
    const std::string name = address.substr(address.rfind('/') + 1);
    EXPECT_NE(start.find("<link rel=\"modulepreload\" href=\"" + name + "\">"), std::string::npos) << name;
  }
}

// The script digest that the build's embedding tool writes into the table it generates, for a
// script of these bytes.
std::string digest_by_the_build_tool(const std::string& script) {
  TempDir dir;
  write_file(dir / "app.js", script);
  const auto out = dir / "pages.cpp";
  const auto run = run_child({MAVREL_EMBED_TOOL, "pages", out.string(), "/app.js", "/app.js=" + (dir / "app.js").string()}, {});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string generated = read_file(out);
  const std::string before = "AssetTable table{kRows, \"";
  const auto start = generated.find(before);
  const auto end = start == std::string::npos ? start : generated.find('"', start + before.size());
  if (end == std::string::npos) {
    ADD_FAILURE() << "no digest in:\n" << generated.substr(generated.size() > 400 ? generated.size() - 400 : 0);
    return {};
  }
  return generated.substr(start + before.size(), end - start - before.size());
}

TEST(PageFiles, ScriptDigestIsTheSha256OfTheScriptWithSingleLineFeeds) {
  // SHA-256 in base64 of "a\nb\n" and of "a\nb\n\n" (openssl dgst -sha256 -binary | base64).
  const std::string ab = "'sha256-kRFp3arxRq/1OfWMJsSJrzuJLf8P4oPBwmTGWuWqWaI='";
  const std::string ab_blank = "'sha256-3TH3rtag1Q8ycdSzMXI1/7YZA4Ew2x719MO3ssD7khY='";
  struct Case {
    const char* what;
    std::string script;
    std::string digest;
  } cases[] = {
      {"line feeds", "a\nb\n", ab},
      {"carriage return and line feed", "a\r\nb\r\n", ab},
      {"carriage returns alone", "a\rb\r", ab},
      {"mixed", "a\r\nb\r", ab},
      {"a carriage return, then a pair: two line ends", "a\nb\r\r\n", ab_blank},
  };
  for (const auto& c : cases) EXPECT_EQ(digest_by_the_build_tool(c.script), c.digest) << c.what;

  // The table in the program carries the digest of the page's script as it is now, whatever the
  // line ends of a checkout.
  std::string crlf;
  for (char ch : source_file("app.js")) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_EQ(shell::embedded_assets().script_digest, digest_by_the_build_tool(crlf));
}

TEST(PageFiles, ServingRulesFindTheFileOrFallBackToTheStartPage) {
  OwnTable own({{"/index.html", "start"}, {"/about.html", "about"}, {"/docs/index.html", "docs"},
                {"/app.js", "script"}, {"/style.css", "style"}, {"/logo.PNG", "png"}});
  const auto table = own.table();
  struct Case {
    const char* path;
    const char* body;
    const char* type;
  } cases[] = {
      {"", "start", "text/html"},          {"/", "start", "text/html"},
      {"/index.html", "start", "text/html"}, {"index.html", "start", "text/html"},
      {"/app.js", "script", "text/javascript"}, {"/style.css", "style", "text/css"},
      {"/about", "about", "text/html"},     {"/docs", "docs", "text/html"},
      {"/docs/", "start", "text/html"},     {"//app.js", "start", "text/html"},
      {"/missing.js", "start", "text/html"}, {"/deep/er/x.png", "start", "text/html"},
      {"/app.js/", "start", "text/html"},   {"/logo.PNG", "png", "image/png"},
  };
  for (const auto& c : cases) {
    auto served = shell::serve(table, c.path);
    ASSERT_TRUE(served) << c.path << ": " << served.error();
    EXPECT_EQ(served->body, c.body) << c.path;
    EXPECT_EQ(served->content_type, c.type) << c.path;
  }
}

TEST(PageFiles, TableWithoutStartPageOrWithDamagedRowFails) {
  OwnTable no_start({{"/app.js", "script"}, {"/style.css", "style"}});
  auto served = shell::serve(no_start.table(), "/nothing");
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), "the page files have no index.html");

  static const unsigned char kGarbage[] = {0xff, 0xfe, 0x00, 0x12, 0x34};
  const shell::AssetRow rows[] = {{"/index.html", kGarbage}};
  served = shell::serve(shell::AssetTable{rows, ""}, "/");
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().starts_with("cannot decompress /index.html")) << served.error();
}

TEST(PageFiles, ContentTypesFollowTheExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},  {"/a/b.HTM", "text/html"},     {"/app.js", "text/javascript"},
      {"/m.mjs", "text/javascript"}, {"/style.css", "text/css"},    {"/d.json", "application/json"},
      {"/i.svg", "image/svg+xml"},   {"/x.ico", "image/vnd.microsoft.icon"},
      {"/noext", "application/octet-stream"}, {"/dir.js/file", "application/octet-stream"},
      {"/x.unknown", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::content_type_for(c.path), c.type) << c.path;
}

// The same rules seen by the window's view, through the scheme of its own origin.
TEST(PageFiles, TheViewLoadsThePageFilesFromTheLocalOrigin) {
  apply_test_environment();
  MAVREL_SKIP_WITHOUT_DISPLAY();
  std::map<std::string, ReceivedResource> received;
  auto app = build_window([](const std::string&, const std::string&, shell::Responder) { return false; });
  ASSERT_TRUE(app) << app.error();
  WebKitWebView* view = (*app)->web_view();
  // Every resource that the view loads, recorded once it has finished.
  record_resources(view, &received);
  // The start page was already on its way before the recorder was in place: load it again.
  reload(view);
  ASSERT_TRUE(wait_loaded(view, "mavrel://app/index.html"));
  for (const char* uri : {"mavrel://app/", "mavrel://app/no/such/file.png"}) {
    load_uri(view, uri);
    ASSERT_TRUE(wait_loaded(view, uri));
  }
  struct Case {
    const char* uri;
    const char* file;
    const char* type;
  } cases[] = {{"mavrel://app/index.html", "index.html", "text/html"},
               {"mavrel://app/style.css", "style.css", "text/css"},
               {"mavrel://app/app.js", "app.js", "text/javascript"},
               {"mavrel://app/", "index.html", "text/html"},
               {"mavrel://app/no/such/file.png", "index.html", "text/html"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(pump_until([&] { return received.count(c.uri) && received[c.uri].body; })) << c.uri;
    const auto& r = received[c.uri];
    EXPECT_EQ(r.mime, c.type) << c.uri;
    EXPECT_EQ(*r.body, source_file(c.file)) << c.uri;
  }
}

}  // namespace
