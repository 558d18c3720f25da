/*
 * Tests of the uploader's settings file. write_settings_json gives a fixed, pretty-printed JSON
 * record, and read_settings parses strictly, falling back to all-null settings on any invalid
 * input. update_settings and update_settings_email rewrite one field and keep the others. A failed
 * write is ignored, and rewrites from several threads at once must not lose an update.
 */
#include "uploader/settings.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace mavrel::uploader {
namespace {

using mavrel::testing::read_file;
using mavrel::testing::TempDir;
using mavrel::testing::write_file;

TEST(SettingsFile, WrittenByteExact) {
  const std::pair<Settings, std::string> cases[] = {
      {{}, "{\n  \"server\": null,\n  \"email\": null,\n  \"dest_dir\": null\n}"},
      {{std::nullopt, std::nullopt, ""}, "{\n  \"server\": null,\n  \"email\": null,\n  \"dest_dir\": \"\"\n}"},
      {{"https://s", "ana@example.com", "Rodaje/Día 1/"},
       "{\n  \"server\": \"https://s\",\n  \"email\": \"ana@example.com\",\n  \"dest_dir\": \"Rodaje/Día 1/\"\n}"},
      {{std::nullopt, "a\"b\\c", std::string("\t\x01\x7f", 3)},
       "{\n  \"server\": null,\n  \"email\": \"a\\\"b\\\\c\",\n  \"dest_dir\": \"\\t\\u0001\x7f\"\n}"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(write_settings_json(s), text);
  EXPECT_EQ(write_settings_json({}).size(), 57u);
  EXPECT_EQ(write_settings_json({std::nullopt, std::nullopt, ""}).size(), 55u);
}

// Objects match by key and unknown keys are skipped even when repeated, but a repeated known key
// rejects the record. Arrays fill fields by position, with at most three entries. A wrong type, a
// BOM, trailing text or bad UTF-8 all give the default.
TEST(SettingsFile, ReadingRules) {
  const Settings none{};
  const std::pair<std::string, Settings> cases[] = {
      {R"({"server":"s","email":"e","dest_dir":"d/"})", {"s", "e", "d/"}},
      {R"({"dest_dir":"d/","email":null})", {std::nullopt, std::nullopt, "d/"}},
      {"{\n  \"server\": null,\n  \"email\": null,\n  \"dest_dir\": \"\"\n}", {std::nullopt, std::nullopt, ""}},
      {R"({"x":{"deep":[1,2,{"y":null}]},"email":"e","x":[],"y":3.5})", {std::nullopt, "e", std::nullopt}},
      {" \t\r\n{\"email\":\"e\"} \r\n\t", {std::nullopt, "e", std::nullopt}},
      {"[]", none},
      {R"(["s"])", {"s", std::nullopt, std::nullopt}},
      {R"(["s",null,"d"])", {"s", std::nullopt, "d"}},
      // Everything below is not a valid record and gives the default.
      {R"(["s","e","d","x"])", none},
      {R"({"email":"a","email":"b"})", none},
      {R"({"dest_dir":1})", none},
      {R"({"email":true})", none},
      {R"({"email":{}})", none},
      {R"([1])", none},
      {"\xEF\xBB\xBF{\"email\":\"e\"}", none},
      {"{\"email\":\"e\"}x", none},
      {"{\"email\":\"e\"},", none},
      {"{\"email\":\"\xff\"}", none},
      {"\"e\"", none},
      {"null", none},
      {"", none},
      {"{", none},
  };
  TempDir dir;
  const auto path = dir / "pc-settings.json";
  for (const auto& [text, want] : cases) {
    write_file(path, text);
    EXPECT_EQ(read_settings(path), want) << text;
    EXPECT_EQ(read_file(path), text) << "reading never touches the file";
  }
  // A missing file reads as the default, with no error.
  EXPECT_EQ(read_settings(dir / "missing.json"), none);
}

TEST(SettingsFile, RewriteChangesOneFieldAndKeepsTheOthers) {
  TempDir dir;
  const auto path = dir / "pc-settings.json";
  // On a missing file, the rewrite writes a whole record with the other fields null.
  update_settings(path, SettingsField::DestDir, "");
  EXPECT_EQ(read_file(path), "{\n  \"server\": null,\n  \"email\": null,\n  \"dest_dir\": \"\"\n}");

  write_file(path, R"({"server":"kept","email":"old@x","dest_dir":"A/","other":1})");
  update_settings_email(path, "new@x");
  EXPECT_EQ(read_settings(path), (Settings{"kept", "new@x", "A/"}));
  update_settings(path, SettingsField::DestDir, "B/");
  EXPECT_EQ(read_settings(path), (Settings{"kept", "new@x", "B/"}));
  // Each rewrite leaves no temporary file behind in the folder.
  EXPECT_TRUE(mavrel::testing::temporary_files(dir.path()).empty());

  // Over an unreadable file: a whole record with the untouched fields null.
  write_file(path, "not json");
  update_settings_email(path, "e@x");
  EXPECT_EQ(read_file(path), "{\n  \"server\": null,\n  \"email\": \"e@x\",\n  \"dest_dir\": null\n}");
}

TEST(SettingsFile, FailedWriteIsIgnored) {
  TempDir dir;
  const auto path = dir / "no-such-folder" / "pc-settings.json";
  // The folder does not exist, so the write fails and nothing is created.
  update_settings_email(path, "e@x");  // returns normally
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Each writer changes a different field, so the final record holds both last values only if no
// rewrite is based on a stale read. The reader checks only that the last byte is '}', so it never
// sees a partly written file.
TEST(SettingsFile, ConcurrentRewritesLoseNoUpdate) {
  TempDir dir;
  const auto path = dir / "pc-settings.json";
  constexpr int kRounds = 200;
  std::thread email([&] {
    for (int i = 0; i < kRounds; ++i) update_settings_email(path, "user" + std::to_string(i) + "@x");
  });
  std::thread dest([&] {
    for (int i = 0; i < kRounds; ++i) update_settings(path, SettingsField::DestDir, "D" + std::to_string(i) + "/");
  });
  std::thread reader([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string text = read_file(path);
      if (!text.empty()) {
        ASSERT_EQ(text.back(), '}') << "a reader never sees half a record";
      }
    }
  });
  email.join();
  dest.join();
  reader.join();
  const Settings s = read_settings(path);
  EXPECT_EQ(s.email, "user" + std::to_string(kRounds - 1) + "@x");
  EXPECT_EQ(s.dest_dir, "D" + std::to_string(kRounds - 1) + "/");
}

}  // namespace
}  // namespace mavrel::uploader
