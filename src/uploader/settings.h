#pragma once
// pc-settings.json: the destination folder chosen last, the e-mail address of the last sign-in,
// and a server entry that is carried along unread. Every read and every read-change-write of the
// file is serialised by one process-wide lock, so no update is lost and the file always holds one
// whole record.
#include <filesystem>
#include <optional>
#include <string>

namespace mavrel::uploader {

struct Settings {
  std::optional<std::string> server;
  std::optional<std::string> email;
  std::optional<std::string> dest_dir;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The stored settings; all three absent when the file is missing or is not a valid record.
Settings read_settings(const std::filesystem::path& path);

// The file's text: five lines, two-space indent, no line break at the end.
std::string write_settings_json(const Settings& s);

enum class SettingsField { Server, Email, DestDir };

// Reads the file, replaces one field, and writes the record back: true when it is on disk (a
// failed write keeps the old record).
bool update_settings(const std::filesystem::path& path, SettingsField field, std::optional<std::string> value);

// What the sign-in stores: the e-mail address exactly as the service returned it.
inline void update_settings_email(const std::filesystem::path& path, std::string email) {
  (void)update_settings(path, SettingsField::Email, std::move(email));
}

}  // namespace mavrel::uploader
