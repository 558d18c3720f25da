#include "api/records.h"

#include "api/record_sinks.h"

#include "json/record.h"

#include <nlohmann/json.hpp>

#include <array>

namespace mavrel::api {

// Nested records are read through these overloads (found by argument-dependent lookup).
json::SinkPtr make_sink(Company& c);
json::SinkPtr make_sink(Folder& f);
json::SinkPtr make_sink(FileEntry& f);

namespace {

using json::field;
using json::Missing;

constexpr std::array<json::Field<Company>, 2> kCompany{{
    field<&Company::slug>("slug"),
    field<&Company::name>("name"),
}};

constexpr std::array<json::Field<User>, 6> kUser{{
    field<&User::email>("email"),
    field<&User::name>("name"),
    field<&User::is_admin>("is_admin", Missing::Default),
    field<&User::company>("company", Missing::Default),
    field<&User::bucket>("bucket"),
    field<&User::app_name>("app_name", Missing::Default),
}};

constexpr std::array<json::Field<Folder>, 5> kFolder{{
    field<&Folder::name>("name"),
    field<&Folder::path>("path"),
    field<&Folder::label>("label", Missing::Default),
    field<&Folder::count>("count", Missing::Default),
    field<&Folder::size>("size", Missing::Default),
}};

constexpr std::array<json::Field<FileEntry>, 4> kFileEntry{{
    field<&FileEntry::name>("name"),
    field<&FileEntry::path>("path"),
    field<&FileEntry::size>("size"),
    field<&FileEntry::modified>("modified", Missing::Default),
}};

// What a listing's folders may keep. The picker shows one folder's sub-folders: a company's folder
// of a shoot a day over twenty years holds some 7,000, and 100,000 leaves more than ten times that.
// With their texts (a name, its path, a label: a few dozen to a few hundred bytes each) 100,000
// folders take some 35 MB; 64 MiB for them all leaves nearly twice that. A listing beyond either
// is refused: 8 million empty folders, or a few long ones, would otherwise take gigabytes.
constexpr json::Kept kFolderBounds{.elements = 100'000, .total_bytes = std::size_t{64} << 20};

std::size_t folder_bytes(const Folder& f) {
  return sizeof(Folder) + f.name.size() + f.path.size() + (f.label ? f.label->size() : 0);
}

json::SinkPtr folders_sink(std::vector<Folder>& out) { return json::make_sink(out, kFolderBounds, &folder_bytes); }

constexpr std::array<json::Field<Listing>, 3> kListing{{
    field<&Listing::path>("path"),
    {"folders", Missing::Required, nullptr, [](Listing& l) { return folders_sink(l.folders); }},
    field<&Listing::files>("files"),
}};

constexpr std::array<json::Field<UploadInit>, 6> kUploadInit{{
    field<&UploadInit::mode>("mode"),
    field<&UploadInit::key>("key"),
    field<&UploadInit::url>("url", Missing::Default),
    field<&UploadInit::upload_id>("uploadId", Missing::Default),
    field<&UploadInit::part_size>("partSize", Missing::Default),
    field<&UploadInit::content_type>("contentType", Missing::Default),
}};

// What an answer of part URLs may keep. An upload has at most 10,000 parts (the store's limit), so
// no answer needs more URLs than that (a batch asks for 100). A presigned URL is about 0.5 KB, 2 KB
// with a session token, 6 KB at the very most (a key of 1,024 bytes all written out in escapes):
// 16 KiB for one, and 32 MiB for all of an answer (10,000 URLs of 3 KB each), leave room. More is
// refused: 20 million URLs took 4.5 GB.
constexpr json::Kept kUrlBounds{.elements = 10'000, .element_bytes = 16 << 10, .total_bytes = std::size_t{32} << 20};

constexpr std::array<json::Field<R>, 1> kR{{
    {"urls", Missing::Required, nullptr, [](R& r) { return json::make_sink(r.urls, kUrlBounds); }},
}};

// A Listing whose files go to a function as they are read (listing_sink).
struct ListingReading {
  Listing* out = nullptr;
  std::function<void(FileEntry&)> on_file;
  bool keep_folders = true;
};

// An array of Folder records, each read by the record's rules into one record that is reused and
// kept nowhere: for a caller that needs none of them.
class FoldersChecked final : public json::Sink {
 public:
  json::Step take(json::Event& e) override {
    if (!open_) {
      open_ = true;
      return e.type == json::Event::Type::BeginArray ? json::Step::more() : json::Step::fail();
    }
    if (e.type == json::Event::Type::EndArray) return json::Step::done();
    folder_ = Folder{};
    return json::Step::push(make_sink(folder_), true);
  }

 private:
  Folder folder_;
  bool open_ = false;
};

// An array of FileEntry records, each handed on as soon as it is read; one record is reused.
class FilesHandedOn final : public json::Sink {
 public:
  explicit FilesHandedOn(ListingReading& r) : r_(r) {}
  json::Step take(json::Event& e) override {
    if (!open_) {
      open_ = true;
      return e.type == json::Event::Type::BeginArray ? json::Step::more() : json::Step::fail();
    }
    if (e.type == json::Event::Type::EndArray) return json::Step::done();
    // Cleared rather than made anew: its texts' room serves the next file.
    entry_.name.clear();
    entry_.path.clear();
    entry_.size = 0;
    entry_.modified = 0;
    return json::Step::push(make_sink(entry_), true);
  }
  json::Step child_done() override {
    r_.on_file(entry_);
    return json::Step::more();
  }

 private:
  ListingReading& r_;
  FileEntry entry_;
  bool open_ = false;
};

constexpr std::array<json::Field<ListingReading>, 3> kListingReading{{
    {"path", Missing::Required, nullptr, [](ListingReading& r) -> json::SinkPtr { return json::make_sink(r.out->path); }},
    {"folders", Missing::Required, nullptr,
     [](ListingReading& r) -> json::SinkPtr {
       if (!r.keep_folders) return std::make_unique<FoldersChecked>();
       return folders_sink(r.out->folders);
     }},
    {"files", Missing::Required, nullptr,
     [](ListingReading& r) -> json::SinkPtr { return std::make_unique<FilesHandedOn>(r); }},
}};

// The record sink of a ListingReading that it owns.
class ListingReadingSink final : public json::Sink {
 public:
  ListingReadingSink(Listing& out, std::function<void(FileEntry&)> on_file, bool keep_folders)
      : reading_{&out, std::move(on_file), keep_folders}, inner_(reading_, kListingReading) {}
  json::Step take(json::Event& e) override { return inner_.take(e); }
  json::Step child_done() override { return inner_.child_done(); }

 private:
  ListingReading reading_;
  json::RecordSink<ListingReading> inner_;
};

// Compact text; a string that is not UTF-8 (which the readers never produce) is written with
// replacement characters rather than failing.
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

}  // namespace

json::SinkPtr make_sink(Company& c) { return json::record_sink(c, kCompany); }
json::SinkPtr make_sink(Folder& f) { return json::record_sink(f, kFolder); }
json::SinkPtr make_sink(FileEntry& f) { return json::record_sink(f, kFileEntry); }

json::SinkPtr make_sink(User& out) { return json::record_sink(out, kUser); }
json::SinkPtr make_sink(Listing& out) { return json::record_sink(out, kListing); }
json::SinkPtr make_sink(UploadInit& out) { return json::record_sink(out, kUploadInit); }
json::SinkPtr make_sink(R& out) { return json::record_sink(out, kR); }

json::SinkPtr listing_sink(Listing& out, std::function<void(FileEntry&)> on_file, Folders folders) {
  return std::make_unique<ListingReadingSink>(out, std::move(on_file), folders == Folders::Kept);
}

std::optional<User> read_user(std::string_view body) { return json::read_record_text(body, kUser); }
std::optional<Listing> read_listing(std::string_view body) { return json::read_record_text(body, kListing); }
std::optional<UploadInit> read_upload_init(std::string_view body) {
  return json::read_record_text(body, kUploadInit);
}
std::optional<R> read_r(std::string_view body) { return json::read_record_text(body, kR); }

std::string write_user_json(const User& u) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["email"] = u.email;
  j["name"] = u.name;
  j["is_admin"] = u.is_admin;
  if (u.company) {
    nlohmann::ordered_json c = nlohmann::ordered_json::object();
    c["slug"] = u.company->slug;
    c["name"] = u.company->name;
    j["company"] = std::move(c);
  } else {
    j["company"] = nullptr;
  }
  j["bucket"] = u.bucket;
  j["app_name"] = optional_text(u.app_name);
  return dump(j);
}

std::string write_listing_json(const Listing& l, bool with_files) {
  // Written straight into one text of about its final size: a listing may hold many entries, and
  // a JSON tree of them would take several times the text's size.
  std::size_t guess = 64 + l.path.size();
  for (const Folder& f : l.folders) guess += 96 + f.name.size() + f.path.size() + (f.label ? f.label->size() : 0);
  for (const FileEntry& f : l.files) guess += 96 + f.name.size() + f.path.size();
  std::string out;
  out.reserve(guess);
  const auto text = [&out](const std::string& s) { out += dump(nlohmann::ordered_json(s)); };
  out += R"({"path":)";
  text(l.path);
  out += R"(,"folders":[)";
  for (std::size_t i = 0; i < l.folders.size(); ++i) {
    const Folder& f = l.folders[i];
    out += i ? R"(,{"name":)" : R"({"name":)";
    text(f.name);
    out += R"(,"path":)";
    text(f.path);
    out += R"(,"label":)";
    if (f.label) text(*f.label);
    else out += "null";
    out += R"(,"count":)" + std::to_string(f.count) + R"(,"size":)" + std::to_string(f.size) + "}";
  }
  if (!with_files) {
    out += "]}";
    return out;
  }
  out += R"(],"files":[)";
  for (std::size_t i = 0; i < l.files.size(); ++i) {
    const FileEntry& f = l.files[i];
    out += i ? R"(,{"name":)" : R"({"name":)";
    text(f.name);
    out += R"(,"path":)";
    text(f.path);
    out += R"(,"size":)" + std::to_string(f.size) + R"(,"modified":)" + std::to_string(f.modified) + "}";
  }
  out += "]}";
  return out;
}

}  // namespace mavrel::api
