#pragma once
// Records of the service's answers, read by one set of lenient-but-strict rules (object or array
// form, defaults for optional fields, repeated field keys refused, strict integers), and the JSON
// forms handed to the page.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavrel::api {

struct Company {
  std::string slug;
  std::string name;
  friend bool operator==(const Company&, const Company&) = default;
};

struct User {
  std::string email;
  std::string name;
  bool is_admin = false;
  std::optional<Company> company;
  std::string bucket;
  std::optional<std::string> app_name;
  friend bool operator==(const User&, const User&) = default;
};

struct Folder {
  std::string name;
  std::string path;
  std::optional<std::string> label;
  std::uint64_t count = 0;
  std::uint64_t size = 0;
  friend bool operator==(const Folder&, const Folder&) = default;
};

struct FileEntry {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

struct Listing {
  std::string path;
  std::vector<Folder> folders;
  std::vector<FileEntry> files;
  friend bool operator==(const Listing&, const Listing&) = default;
};

// Whether a reader of a listing keeps its folders (a picker shows them) or only checks them (an
// upload looks at the files alone).
enum class Folders { Kept, Checked };

struct UploadInit {
  std::string mode;
  std::string key;
  std::optional<std::string> url;
  std::optional<std::string> upload_id;       // JSON key "uploadId"
  std::optional<std::uint64_t> part_size;     // JSON key "partSize"
  std::optional<std::string> content_type;    // JSON key "contentType"
  friend bool operator==(const UploadInit&, const UploadInit&) = default;
};

// The service's answer to a request for part URLs: part number text -> presigned URL.
struct R {
  std::map<std::string, std::string> urls;
  friend bool operator==(const R&, const R&) = default;
};

struct CompletedPart {
  std::uint32_t part_number = 0;  // JSON key "PartNumber"
  std::string etag;               // JSON key "ETag"
  friend bool operator==(const CompletedPart&, const CompletedPart&) = default;
};

// Readers: the record, or nothing when the text breaks the reading rules.
std::optional<User> read_user(std::string_view body);
std::optional<Listing> read_listing(std::string_view body);
std::optional<UploadInit> read_upload_init(std::string_view body);
std::optional<R> read_r(std::string_view body);

// The JSON forms handed to the page (compact, keys in field order). A listing written without its
// files has no "files" member.
std::string write_user_json(const User& u);
std::string write_listing_json(const Listing& l, bool with_files = true);

}  // namespace mavrel::api
