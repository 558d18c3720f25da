#pragma once
// pc-session.json: the session cookie, protected for the operating-system user, and the origin of
// the service that issued it, as the compact object
// {"cookie":"<protected text>","origin":"https://host:443"}; when the sign-in went through another
// address that led there by redirects, that address's origin follows as "via". A program that
// knows only "cookie" ignores the other members.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace mavrel::api {

// The cookie the file holds: the "cookie" member unprotected, or taken verbatim when it cannot be
// unprotected but begins with "session=". Nothing when the file is missing or is not one UTF-8
// JSON object whose member values are all strings (a repeated member counts by its last value).
// Never changes the file.
std::optional<std::string> read_session_file(const std::filesystem::path& path);

struct SessionRecord {
  std::string cookie;
  // The origin (net::web_origin) of the service that set the cookie; none in a file written before
  // origins were recorded.
  std::optional<std::string> origin;
  // The origin of the address that the client was given, when it is not `origin`: the service
  // set the cookie at the end of that address's redirects.
  std::optional<std::string> via;
};

// The cookie as read_session_file reads it, with the "origin" member when the file has one.
std::optional<SessionRecord> read_session_record(const std::filesystem::path& path);

// Serialises every write and removal of session files in this process; hold it around
// store_session_file.
std::mutex& session_file_mutex();

// Brings the file in line with the cookie: removes it for none, else replaces it whole with the
// cookie, the origin of the service that set it and, when it differs, the origin of the address
// the client was given (`via`) (mode 0600,
// through a temporary file of a unique name and a rename, so that a reader or another process only
// ever sees a whole file). Failures are ignored.
void store_session_file(const std::filesystem::path& path, const std::optional<std::string>& cookie,
                        const std::string& origin, const std::string& via = "");

}  // namespace mavrel::api
