#include "uploader/settings.h"

#include "json/record.h"
#include "platform/files.h"
#include "uploader/json_out.h"

#include <array>
#include <mutex>
#include <string_view>

namespace mavrel::uploader {
namespace {

// Far beyond any record of three short texts; a larger file reads as malformed.
constexpr std::size_t kSettingsFileCap = 1 << 20;

// One lock for the whole process: the file is shared by the sign-in (a run-time thread) and the
// choice of destination (the UI thread or the command-line task).
std::mutex& settings_lock() {
  static std::mutex m;
  return m;
}

using json::Missing;
constexpr std::array<json::Field<Settings>, 3> kSettingsFields{{
    json::field<&Settings::server>("server", Missing::Default),
    json::field<&Settings::email>("email", Missing::Default),
    json::field<&Settings::dest_dir>("dest_dir", Missing::Default),
}};

Settings read_unlocked(const std::filesystem::path& path) {
  const auto text = platform::read_regular_file(path, kSettingsFileCap);
  if (!text) return {};
  return json::read_record_text(*text, kSettingsFields).value_or(Settings{});
}

void append_value(std::string& out, const std::optional<std::string>& v) {
  if (!v) {
    out += "null";
    return;
  }
  // A text that is not UTF-8 cannot reach a field (they come from JSON and from the destination's
  // normalisation), so the writer's verdict is not needed here.
  (void)jsonout::append_string(out, *v);
}

}  // namespace

Settings read_settings(const std::filesystem::path& path) {
  std::lock_guard g(settings_lock());
  return read_unlocked(path);
}

std::string write_settings_json(const Settings& s) {
  std::string out = "{\n  \"server\": ";
  append_value(out, s.server);
  out += ",\n  \"email\": ";
  append_value(out, s.email);
  out += ",\n  \"dest_dir\": ";
  append_value(out, s.dest_dir);
  out += "\n}";
  return out;
}

bool update_settings(const std::filesystem::path& path, SettingsField field, std::optional<std::string> value) {
  std::lock_guard g(settings_lock());
  Settings s = read_unlocked(path);
  switch (field) {
    case SettingsField::Server: s.server = std::move(value); break;
    case SettingsField::Email: s.email = std::move(value); break;
    case SettingsField::DestDir: s.dest_dir = std::move(value); break;
  }
  return platform::replace_file(path, write_settings_json(s));  // a failure keeps the old record
}

}  // namespace mavrel::uploader
