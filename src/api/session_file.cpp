#include "api/session_file.h"

#include "json/strict.h"
#include "platform/data_protection.h"
#include "platform/files.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

namespace mavrel::api {
namespace {

// A session cookie is a few hundred bytes; a larger file reads as no session.
constexpr std::size_t kSessionFileCap = 64 * 1024;

}  // namespace

std::optional<std::string> read_session_file(const std::filesystem::path& path) {
  auto record = read_session_record(path);
  if (!record) return std::nullopt;
  return std::move(record->cookie);
}

std::optional<SessionRecord> read_session_record(const std::filesystem::path& path) {
  const auto text = platform::read_regular_file(path, kSessionFileCap);
  if (!text) return std::nullopt;
  const auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  for (const auto& [name, value] : doc->members)
    if (!value.is_string()) return std::nullopt;
  const json::Value* stored = doc->last("cookie");
  if (!stored) return std::nullopt;
  SessionRecord record;
  if (auto clear = platform::unprotect(stored->s)) {
    record.cookie = std::move(*clear);
  } else if (stored->s.starts_with("session=")) {
    // A cookie written in the clear (by an older program or by hand) is still honoured.
    record.cookie = stored->s;
  } else {
    return std::nullopt;
  }
  if (const json::Value* origin = doc->last("origin")) record.origin = origin->s;
  if (const json::Value* via = doc->last("via")) record.via = via->s;
  return record;
}

std::mutex& session_file_mutex() {
  static std::mutex m;
  return m;
}

void store_session_file(const std::filesystem::path& path, const std::optional<std::string>& cookie,
                        const std::string& origin, const std::string& via) {
  if (!cookie) {
    ::unlink(path.c_str());
    return;
  }
  const auto sealed = platform::protect(*cookie);
  if (!sealed) {
    // An older session left in the file would come back at the next start in place of the one
    // held now; no session at all is the lesser surprise.
    ::unlink(path.c_str());
    return;
  }
  nlohmann::json doc = nlohmann::json::object();
  doc["cookie"] = *sealed;
  doc["origin"] = origin;
  if (!via.empty() && via != origin) doc["via"] = via;
  (void)platform::replace_file(path, doc.dump());  // a failure keeps the old record
}

}  // namespace mavrel::api
