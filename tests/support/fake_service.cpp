/*
 * Runs an in-process fake of a web file service for tests. FakeServiceHttp accepts HTTP on a local
 * port and hands each request to Impl::serve, which records it, then answers with a reply a test
 * queued for that path, a test handler's reply, or the built-in sign-in, listing, folder creation
 * and presigned single or multipart uploads. All service state lives in Impl behind the mutex m;
 * the public methods let a test seed accounts, companies, folders and files, change store settings
 * and hooks, and read back requests and upload outcomes. Handlers release m before calling store
 * hooks or sleeping.
 */
#include "support/fake_service.h"
#include "support/fake_service_http.h"

#include "common/ascii.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

namespace mavrel::testing {

using nlohmann::json;

namespace {

using ascii::iequal;

// Keeps letters, digits and -._~ and writes every other byte as % plus two uppercase hex digits;
// "a:b" becomes "a%3Ab".
std::string percent_encode_segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Encodes each segment between slashes but keeps the slashes themselves: "a b/c" becomes
// "a%20b/c", and empty segments stay empty.
std::string encode_key(std::string_view key) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = key.find('/', start);
    out += percent_encode_segment(key.substr(start, slash == std::string_view::npos ? key.npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// A remote folder path as the API writes it: "" or names each followed by "/", no leading "/".
bool valid_folder_path(const std::string& p) {
  // Valid: "", "a/", "a/b/"; rejected: "a" (no trailing slash), "/a/" and "a//".
  if (p.empty()) return true;
  if (p.front() == '/' || p.back() != '/' || p.find("//") != std::string::npos) return false;
  return true;
}

// A single path segment: not empty, not "." or "..", and without a slash.
bool valid_name(const std::string& n) { return !n.empty() && n != "." && n != ".." && n.find('/') == n.npos; }

bool is_uint_text(const std::string& s) {
  // At most nine digits keeps a later stoul in range and never throwing; "0" passes here and is
  // rejected by the range checks that follow.
  return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

json error_body(const std::string& text) { return json{{"error", text}}; }

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::string> set_cookies;
};

Answer json_answer(int status, const json& j) { return {status, j.dump(), "application/json", {}}; }

struct FileInfo {
  std::uint64_t size = 0;
  std::int64_t modified = 0;
};

}  // namespace

const std::string* RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return &v;
  return nullptr;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequal(h.first, name); }));
}

// Service state shared by every request thread; each field below port is read and written only
// with m held.
struct FakeService::Impl {
  std::unique_ptr<FakeServiceHttp> http;
  int port = 0;

  mutable std::mutex m;
  std::condition_variable stop_cv;
  bool stopping = false;

  std::map<std::string, FakeAccount> accounts;      // by sign-in e-mail
  std::map<std::string, std::string> companies;     // slug -> name
  std::map<std::string, std::string> sessions;      // token -> sign-in e-mail
  std::set<std::string> folders;                    // full paths, each ending in "/"
  std::map<std::string, FileInfo> files;            // full key -> file
  std::vector<std::string> issued;                  // keys handed out, in order
  std::map<std::string, std::string> uploads;       // upload id -> key
  std::vector<CompletedUpload> completed;
  std::vector<std::pair<std::string, std::string>> aborted;
  // How many /api/upload/done calls have succeeded.
  int done = 0;

  // store_accel empty means presign falls back to the direct base even when acceleration is asked
  // for.
  std::string store_direct = "http://127.0.0.1:9/store";
  std::string store_accel;
  StoreHooks hooks;
  // Uploads of up to single_limit bytes, inclusive, get single mode. A part_size of nullopt leaves
  // partSize out of multipart answers.
  std::uint64_t single_limit = 33554432;
  std::optional<std::uint64_t> part_size = 33554432;
  // When set, listing a folder that does not exist returns an empty listing instead of 404.
  bool list_missing_folders = false;

  // Per path, a queue of replies consumed one per request before handler is consulted.
  std::map<std::string, std::deque<Reply>> pushed;
  std::function<std::optional<Reply>(const RecordedRequest&)> handler;
  std::vector<RecordedRequest> recorded;

  // Seeded from random_device, so session tokens, signatures and upload ids differ from run to
  // run; rng is shared state, used only with m held.
  std::mt19937_64 rng{std::random_device{}()};

  // Two hex digits per random byte: random_hex(24) gives a 48-character token.
  std::string random_hex(std::size_t bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
      const auto b = static_cast<unsigned>(rng() & 0xFF);
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    return out;
  }

  // Inserts every prefix that ends at a slash: "acme/a/b/" adds "acme/", "acme/a/" and
  // "acme/a/b/". Text after the last slash is not a folder, and "" adds nothing. Caller holds m.
  void add_folder_locked(const std::string& full) {
    for (std::size_t i = full.find('/'); i != std::string::npos; i = full.find('/', i + 1))
      folders.insert(full.substr(0, i + 1));
  }

  // The token of the request's session cookie, if it sends one.
  static std::optional<std::string> session_token(const RecordedRequest& r) {
    // Splits the Cookie header on ';', strips leading spaces, and returns the first pair starting
    // with "session=": "a=1; session=xyz" gives "xyz".
    const std::string* cookie = r.header("Cookie");
    if (!cookie) return std::nullopt;
    std::string_view rest = *cookie;
    for (;;) {
      const std::size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      if (part.starts_with("session=")) return std::string(part.substr(8));
      if (semi == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(semi + 1);
    }
  }

  // The account behind the request's session cookie, or nothing.
  std::optional<FakeAccount> account_of(const RecordedRequest& r) {
    // Caller holds m. Returns a copy, so the caller can keep using the account after releasing the
    // lock.
    const auto token = session_token(r);
    if (!token) return std::nullopt;
    const auto s = sessions.find(*token);
    if (s == sessions.end()) return std::nullopt;
    const auto a = accounts.find(s->second);
    if (a == accounts.end()) return std::nullopt;
    return a->second;
  }

  // A company user's paths are relative to "<slug>/"; a user without a company sees the tree from
  // its root.
  static std::string view_root(const FakeAccount& a) { return a.user.company ? a.user.company->slug + "/" : ""; }

  std::string presign(const StoreHooks& h, const std::string& key, const std::string& upload_id, std::uint32_t part,
                      bool accelerate, const std::string& direct, const std::string& accel, const std::string& sig) {
    // A presign hook replaces the whole URL.
    if (h.presign) return h.presign(key, upload_id, part, accelerate);
    std::string url = (accelerate && !accel.empty() ? accel : direct) + "/" + encode_key(key) + "?";
    if (part > 0) url += "partNumber=" + std::to_string(part) + "&uploadId=" + percent_encode_segment(upload_id) + "&";
    url += "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=fake&X-Amz-Expires=3600&X-Amz-Signature=" + sig;
    return url;
  }

  static json user_json(const api::User& u) {
    json j = json::object();
    j["email"] = u.email;
    j["name"] = u.name;
    j["is_admin"] = u.is_admin;
    j["company"] = u.company ? json{{"slug", u.company->slug}, {"name", u.company->name}} : json(nullptr);
    j["bucket"] = u.bucket;
    j["app_name"] = u.app_name ? json(*u.app_name) : json(nullptr);
    return j;
  }

  // --- The service's own answers ----------------------------------------------------------------

  Answer serve_default(const RecordedRequest& r, const QueryParams& raw) {
    const std::string& p = r.path;
    if (p == "/api/login" && r.method == "POST") return login(r);
    const bool known = p == "/api/me" || p == "/api/logout" || p == "/api/ls" || p == "/api/mkdir" ||
                       p == "/api/upload/init" || p == "/api/upload/urls" || p == "/api/upload/complete" ||
                       p == "/api/upload/abort" || p == "/api/upload/done";
    if (!known) return json_answer(404, error_body("No encontrado"));
    // Held while dispatching; ls and the upload handlers take it by reference and may release it,
    // so the lock must not be relied on after they return.
    std::unique_lock lock(m);
    if (p == "/api/logout" && r.method == "POST") {
      // Logout always clears the cookie, whether or not the token was valid.
      if (const auto token = session_token(r)) sessions.erase(*token);
      Answer a = json_answer(200, json{{"ok", true}});
      a.set_cookies.push_back("session=; Path=/; Max-Age=0; HttpOnly");
      return a;
    }
    const auto account = account_of(r);
    if (!account) return json_answer(401, error_body("No autenticado"));
    // HEAD is served the same as GET.
    const bool get = r.method == "GET" || r.method == "HEAD";
    if (p == "/api/me" && get) return json_answer(200, user_json(account->user));
    if (p == "/api/ls" && get) return ls(lock, *account, raw);
    if (p == "/api/mkdir" && r.method == "POST") return mkdir(*account, r.body);
    if (p == "/api/upload/init" && r.method == "POST") return upload_init(lock, *account, r.body);
    if (p == "/api/upload/urls" && get) return upload_urls(lock, raw);
    if (p == "/api/upload/complete" && r.method == "POST") return upload_complete(lock, r.body);
    if (p == "/api/upload/abort" && r.method == "POST") return upload_abort(lock, r.body);
    if (p == "/api/upload/done" && r.method == "POST") {
      ++done;
      return json_answer(200, json{{"ok", true}});
    }
    return json_answer(405, error_body("Método no permitido"));
  }

  Answer login(const RecordedRequest& r) {
    // Parsing without exceptions gives a discarded value on bad JSON, which fails is_object and
    // yields 400.
    const json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("email") || !body.contains("password") || !body["email"].is_string() ||
        !body["password"].is_string())
      return json_answer(400, error_body("Petición no válida"));
    std::lock_guard lock(m);
    const auto a = accounts.find(body["email"].get<std::string>());
    if (a == accounts.end() || a->second.password != body["password"].get<std::string>())
      return json_answer(401, error_body("Credenciales incorrectas"));
    const std::string token = random_hex(24);
    sessions[token] = a->first;
    Answer ans = json_answer(200, json{{"ok", true}});
    ans.set_cookies.push_back("session=" + token + "; Path=/; HttpOnly; SameSite=Lax");
    return ans;
  }

  Answer ls(std::unique_lock<std::mutex>& lock, const FakeAccount& account, const QueryParams& raw) {
    if (!raw.has_param("path")) return json_answer(400, error_body("Falta la ruta"));
    const std::string path = raw.get_param_value("path");
    if (!valid_folder_path(path)) return json_answer(400, error_body("Ruta no válida"));
    // The request path is relative to the view root, so for company "acme" the path "x/" is looked
    // up as "acme/x/".
    const std::string full = view_root(account) + path;
    // An empty full path (a user without a company at the root) always lists.
    if (!full.empty() && !folders.count(full) && !list_missing_folders)
      return json_answer(404, error_body("La carpeta no existe"));
    // Only at the root of a user without a company do top-level folders get a company label.
    const bool admin_root = !account.user.company && path.empty();

    // Take what the listing needs, then ask the store about uploaded keys without the lock.
    std::vector<std::string> subfolders;
    for (const std::string& f : folders)
      if (f.size() > full.size() && f.starts_with(full)) subfolders.push_back(f);
    std::map<std::string, FileInfo> found;
    for (const auto& [k, info] : files)
      if (k.starts_with(full)) found[k] = info;
    std::vector<std::string> candidates;
    // issued can hold a key twice; the set removes the duplicates.
    for (const std::string& k : std::set<std::string>(issued.begin(), issued.end()))
      if (k.starts_with(full)) candidates.push_back(k);
    const auto companies_now = companies;
    const auto object_size = hooks.object_size;
    lock.unlock();
    // A size reported by the hook overrides a seeded size or adds a file with modified 0; keys the
    // hook answers nothing for keep what was seeded.
    if (object_size) {
      for (const std::string& k : candidates)
        if (const auto size = object_size(k)) found[k].size = *size;
    }

    // With parent "acme/": "acme/x/" is a direct folder and "acme/x/y/" is not; "acme/f" is a
    // direct file and "acme/x/f" is not.
    const auto direct_child = [](const std::string& parent, const std::string& p, bool folder) {
      if (p.size() <= parent.size() || !p.starts_with(parent)) return false;
      const std::string rest = p.substr(parent.size());
      const std::size_t slash = rest.find('/');
      return folder ? slash == rest.size() - 1 : slash == std::string::npos;
    };
    json folders_json = json::array();
    std::vector<std::pair<std::string, json>> by_name;
    for (const std::string& f : subfolders) {
      if (!direct_child(full, f, true)) continue;
      const std::string name = f.substr(full.size(), f.size() - full.size() - 1);
      std::uint64_t count = 0, size = 0;
      // count is direct subfolders plus direct files; size sums every file at any depth below.
      // With "acme/x/y/", "acme/x/a" (3 bytes) and "acme/x/y/b" (4 bytes), folder x has count 2
      // and size 7.
      for (const std::string& g : subfolders) count += direct_child(f, g, true);
      for (const auto& [k, info] : found) {
        if (!k.starts_with(f)) continue;
        size += info.size;
        count += direct_child(f, k, false);
      }
      json label = nullptr;
      if (admin_root && companies_now.count(name)) label = companies_now.at(name);
      by_name.emplace_back(name, json{{"name", name},
                                      {"path", path + name + "/"},
                                      {"label", label},
                                      {"count", count},
                                      {"size", size}});
    }
    // Folders are ordered by name; files follow found's key order, which under one parent is also
    // by name.
    std::sort(by_name.begin(), by_name.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [n, j] : by_name) folders_json.push_back(std::move(j));
    json files_json = json::array();
    for (const auto& [k, info] : found) {
      if (!direct_child(full, k, false)) continue;
      const std::string name = k.substr(full.size());
      files_json.push_back(
          json{{"name", name}, {"path", path + name}, {"size", info.size}, {"modified", info.modified}});
    }
    return json_answer(200, json{{"path", path}, {"folders", folders_json}, {"files", files_json}});
  }

  // Runs with m held by serve_default. Only the last segment is created: the parent must exist
  // (404), and an existing folder gives 409.
  Answer mkdir(const FakeAccount& account, const std::string& text) {
    const json body = json::parse(text, nullptr, false);
    if (!body.is_object() || !body.contains("path") || !body.contains("name") || !body["path"].is_string() ||
        !body["name"].is_string())
      return json_answer(400, error_body("Petición no válida"));
    const std::string path = body["path"].get<std::string>();
    const std::string name = body["name"].get<std::string>();
    if (!valid_folder_path(path)) return json_answer(400, error_body("Ruta no válida"));
    if (!valid_name(name)) return json_answer(400, error_body("Nombre no válido"));
    // A user without a company cannot create top-level folders, which are company folders.
    if (!account.user.company && path.empty()) return json_answer(403, error_body("No se pueden crear empresas"));
    const std::string parent = view_root(account) + path;
    if (!parent.empty() && !folders.count(parent)) return json_answer(404, error_body("La carpeta no existe"));
    const std::string full = parent + name + "/";
    if (folders.count(full)) return json_answer(409, error_body("La carpeta ya existe"));
    folders.insert(full);
    return json_answer(200, json{{"ok", true}});
  }

  Answer upload_init(std::unique_lock<std::mutex>& lock, const FakeAccount& account, const std::string& text) {
    const json body = json::parse(text, nullptr, false);
    if (!body.is_object() || !body.contains("accelerate") || !body["accelerate"].is_boolean() ||
        !body.contains("name") || !body["name"].is_string() || !body.contains("path") || !body["path"].is_string() ||
        !body.contains("size") || !body["size"].is_number_unsigned() || !body.contains("type") ||
        !body["type"].is_string())
      return json_answer(400, error_body("Petición no válida"));
    const bool accelerate = body["accelerate"].get<bool>();
    const std::string name = body["name"].get<std::string>();
    const std::string path = body["path"].get<std::string>();
    const std::uint64_t size = body["size"].get<std::uint64_t>();
    if (!valid_folder_path(path)) return json_answer(400, error_body("Ruta no válida"));
    if (!valid_name(name)) return json_answer(400, error_body("Nombre no válido"));
    // For a user without a company the first segment of path must be a registered company slug; ""
    // and "x/" with no such company give 400.
    if (!account.user.company && !companies.count(path.substr(0, path.find('/'))))
      return json_answer(400, error_body("Elige una carpeta de empresa"));
    const std::string full = view_root(account) + path;
    // Creates every folder along the path and records the key before the size is checked, so both
    // modes leave the key in issued_keys.
    add_folder_locked(full);
    const std::string key = full + name;
    issued.push_back(key);
    const auto h = hooks;
    // Random values come from rng while m is still held.
    const std::string direct = store_direct, accel = store_accel, sig = random_hex(16), fresh_id = random_hex(16);
    const std::uint64_t limit = single_limit;
    const auto proposed = part_size;
    lock.unlock();

    // With a limit of 100, a size of 100 is single and 101 is multipart.
    if (size <= limit) {
      return json_answer(200, json{{"mode", "single"},
                                   {"key", key},
                                   {"url", presign(h, key, "", 0, accelerate, direct, accel, sig)},
                                   {"contentType", body["type"]}});
    }
    // The create_multipart hook supplies the upload id; without it a random id is used. m is taken
    // again only to register the id.
    const std::string upload_id = h.create_multipart ? h.create_multipart(key) : fresh_id;
    lock.lock();
    uploads[upload_id] = key;
    lock.unlock();
    json j{{"mode", "multipart"}, {"key", key}, {"uploadId", upload_id}};
    if (proposed) j["partSize"] = *proposed;
    return json_answer(200, j);
  }

  Answer upload_urls(std::unique_lock<std::mutex>& lock, const QueryParams& raw) {
    for (const char* k : {"key", "uploadId", "first", "last", "accelerate"})
      if (!raw.has_param(k)) return json_answer(400, error_body("Petición no válida"));
    const std::string key = raw.get_param_value("key"), id = raw.get_param_value("uploadId");
    const std::string first_s = raw.get_param_value("first"), last_s = raw.get_param_value("last");
    const std::string accel_s = raw.get_param_value("accelerate");
    if (!is_uint_text(first_s) || !is_uint_text(last_s) || (accel_s != "0" && accel_s != "1"))
      return json_answer(400, error_body("Petición no válida"));
    // first and last were checked to be at most nine digits, so stoul cannot throw here.
    const auto first = std::stoul(first_s), last = std::stoul(last_s);
    // Part numbers run from 1 to 10000, first through last inclusive.
    if (first < 1 || last < first || last > 10000) return json_answer(400, error_body("Partes no válidas"));
    const auto up = uploads.find(id);
    // The id must be registered for this same key, or 404.
    if (up == uploads.end() || up->second != key) return json_answer(404, error_body("Subida desconocida"));
    const auto h = hooks;
    const std::string direct = store_direct, accel = store_accel;
    std::vector<std::string> sigs;
    for (auto n = first; n <= last; ++n) sigs.push_back(random_hex(16));
    lock.unlock();
    json urls = json::object();
    for (auto n = first; n <= last; ++n)
      urls[std::to_string(n)] =
          presign(h, key, id, static_cast<std::uint32_t>(n), accel_s == "1", direct, accel, sigs[n - first]);
    return json_answer(200, json{{"urls", urls}});
  }

  Answer upload_complete(std::unique_lock<std::mutex>& lock, const std::string& text) {
    const json body = json::parse(text, nullptr, false);
    if (!body.is_object() || !body.contains("key") || !body["key"].is_string() || !body.contains("uploadId") ||
        !body["uploadId"].is_string() || !body.contains("parts") || !body["parts"].is_array())
      return json_answer(400, error_body("Petición no válida"));
    CompletedUpload done_upload{body["key"].get<std::string>(), body["uploadId"].get<std::string>(), {}};
    std::uint32_t previous = 0;
    for (const json& part : body["parts"]) {
      if (!part.is_object() || !part.contains("ETag") || !part["ETag"].is_string() || !part.contains("PartNumber") ||
          !part["PartNumber"].is_number_unsigned())
        return json_answer(400, error_body("Partes no válidas"));
      const auto n = part["PartNumber"].get<std::uint64_t>();
      // Part numbers must rise strictly and stay within 10000: 1,3 passes, 1,2,2 fails. The bound
      // is checked before the value is narrowed to 32 bits.
      if (n <= previous || n > 10000) return json_answer(400, error_body("Partes no válidas"));
      previous = static_cast<std::uint32_t>(n);
      done_upload.parts.emplace_back(previous, part["ETag"].get<std::string>());
    }
    if (done_upload.parts.empty()) return json_answer(400, error_body("Partes no válidas"));
    const auto up = uploads.find(done_upload.upload_id);
    if (up == uploads.end() || up->second != done_upload.key)
      return json_answer(404, error_body("Subida desconocida"));
    const auto h = hooks;
    lock.unlock();
    // A false from the hook answers 400 and leaves the upload registered, so it can still be
    // completed again or aborted.
    if (h.complete_multipart && !h.complete_multipart(done_upload))
      return json_answer(400, error_body("No se pudo completar la subida"));
    lock.lock();
    uploads.erase(done_upload.upload_id);
    completed.push_back(std::move(done_upload));
    return json_answer(200, json{{"ok", true}});
  }

  Answer upload_abort(std::unique_lock<std::mutex>& lock, const std::string& text) {
    const json body = json::parse(text, nullptr, false);
    if (!body.is_object() || !body.contains("key") || !body["key"].is_string() || !body.contains("uploadId") ||
        !body["uploadId"].is_string())
      return json_answer(400, error_body("Petición no válida"));
    const std::string key = body["key"].get<std::string>(), id = body["uploadId"].get<std::string>();
    // Abort always answers 200 and is recorded even for an unknown id.
    uploads.erase(id);
    aborted.emplace_back(key, id);
    const auto h = hooks;
    lock.unlock();
    if (h.abort_multipart) h.abort_multipart(key, id);
    return json_answer(200, json{{"ok", true}});
  }

  // --- The request path -------------------------------------------------------------------------

  HttpAnswer serve(const RecordedRequest& r, const QueryParams& params) {
    std::optional<Reply> reply;
    std::function<std::optional<Reply>(const RecordedRequest&)> h;
    {
      // Every request is recorded before it is answered, including those served by a queued reply.
      std::lock_guard lock(m);
      recorded.push_back(r);
      auto it = pushed.find(r.path);
      // A queued reply wins; the handler is copied only when none is queued and is called after m
      // is released.
      if (it != pushed.end() && !it->second.empty()) {
        reply = std::move(it->second.front());
        it->second.pop_front();
      } else {
        h = handler;
      }
    }
    if (!reply && h) reply = h(r);

    Answer a;
    // A reply without a status still gets the default answer, with the reply's cookies, headers,
    // delay and drop added on top.
    if (reply && reply->status) {
      a = Answer{*reply->status, reply->body, reply->content_type, {}};
    } else {
      a = serve_default(r, params);
    }
    HttpAnswer out;
    if (reply) {
      a.set_cookies.insert(a.set_cookies.end(), reply->set_cookies.begin(), reply->set_cookies.end());
      if (reply->delay.count() > 0) {
        std::unique_lock lock(m);
        // The delay waits on stop_cv, so destroying the service cuts a pending delay short.
        stop_cv.wait_for(lock, reply->delay, [&] { return stopping; });
      }
      // Set-Cookie headers are appended after the reply's own headers.
      out.headers = reply->headers;
      out.drop = reply->drop;
    }
    out.status = a.status;
    for (const std::string& c : a.set_cookies) out.headers.emplace_back("Set-Cookie", c);
    out.body = std::move(a.body);
    out.content_type = std::move(a.content_type);
    return out;
  }
};

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  // The callback holds a reference to Impl, which stays alive until the destructor has stopped the
  // server.
  s.http = std::make_unique<FakeServiceHttp>(
      [&s](const RecordedRequest& r, const QueryParams& params) { return s.serve(r, params); });
  s.port = s.http->port();
}

FakeService::~FakeService() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.m);
    // stopping is set and waiters woken before http->stop, so a request sleeping in a reply delay
    // wakes up and finishes.
    s.stopping = true;
  }
  s.stop_cv.notify_all();
  s.http->stop();
}

std::string FakeService::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int FakeService::port() const { return impl_->port; }

void FakeService::add_account(FakeAccount account) {
  std::lock_guard lock(impl_->m);
  // A company account also registers its company and that company's top-level folder.
  if (account.user.company) {
    impl_->companies[account.user.company->slug] = account.user.company->name;
    impl_->folders.insert(account.user.company->slug + "/");
  }
  // email is copied before account is moved into the map; an account with the same e-mail is
  // replaced.
  const std::string email = account.email;
  impl_->accounts[email] = std::move(account);
}

void FakeService::add_company(const std::string& slug, const std::string& name) {
  std::lock_guard lock(impl_->m);
  impl_->companies[slug] = name;
  impl_->folders.insert(slug + "/");
}

// Throws for an unknown e-mail; returns a "session=<token>" pair ready to be sent as a Cookie
// header.
std::string FakeService::open_session(const std::string& email) {
  std::lock_guard lock(impl_->m);
  if (!impl_->accounts.count(email)) throw std::invalid_argument("fake service: no account " + email);
  const std::string token = impl_->random_hex(24);
  impl_->sessions[token] = email;
  return "session=" + token;
}

bool FakeService::session_valid(const std::string& cookie) const {
  std::lock_guard lock(impl_->m);
  // Expects exactly "session=<token>"; a cookie carrying more attributes does not match.
  return cookie.starts_with("session=") && impl_->sessions.count(cookie.substr(8));
}

void FakeService::expire_sessions() {
  std::lock_guard lock(impl_->m);
  impl_->sessions.clear();
}

void FakeService::add_folder(const std::string& full_path) {
  std::lock_guard lock(impl_->m);
  // A missing trailing slash is added, so "acme/x" creates "acme/" and "acme/x/".
  impl_->add_folder_locked(full_path.empty() || full_path.back() == '/' ? full_path : full_path + "/");
}

void FakeService::add_file(const std::string& full_key, std::uint64_t size, std::int64_t modified) {
  std::lock_guard lock(impl_->m);
  // The folders above the key are created; a key without a slash yields "" and creates none.
  impl_->add_folder_locked(full_key.substr(0, full_key.rfind('/') + 1));
  impl_->files[full_key] = FileInfo{size, modified};
}

bool FakeService::has_folder(const std::string& full_path) const {
  std::lock_guard lock(impl_->m);
  // The root "" always counts as existing.
  return full_path.empty() || impl_->folders.count(full_path);
}

void FakeService::set_list_missing_folders(bool empty_listing) {
  std::lock_guard lock(impl_->m);
  impl_->list_missing_folders = empty_listing;
}

void FakeService::set_store(std::string direct_base_url, std::string accelerated_base_url) {
  std::lock_guard lock(impl_->m);
  impl_->store_direct = std::move(direct_base_url);
  impl_->store_accel = std::move(accelerated_base_url);
}

void FakeService::set_store_hooks(StoreHooks hooks) {
  std::lock_guard lock(impl_->m);
  impl_->hooks = std::move(hooks);
}

void FakeService::set_single_limit(std::uint64_t bytes) {
  std::lock_guard lock(impl_->m);
  impl_->single_limit = bytes;
}

void FakeService::set_part_size(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(impl_->m);
  impl_->part_size = bytes;
}

std::vector<std::string> FakeService::issued_keys() const {
  std::lock_guard lock(impl_->m);
  return impl_->issued;
}

std::vector<CompletedUpload> FakeService::completed_uploads() const {
  std::lock_guard lock(impl_->m);
  return impl_->completed;
}

std::vector<std::pair<std::string, std::string>> FakeService::aborted_uploads() const {
  std::lock_guard lock(impl_->m);
  return impl_->aborted;
}

int FakeService::done_count() const {
  std::lock_guard lock(impl_->m);
  return impl_->done;
}

void FakeService::push_reply(std::string path, Reply reply) {
  std::lock_guard lock(impl_->m);
  // Replies for a path are used in the order they were pushed, one per request to that path.
  impl_->pushed[std::move(path)].push_back(std::move(reply));
}

void FakeService::set_handler(std::function<std::optional<Reply>(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->m);
  impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->recorded;
}

std::vector<RecordedRequest> FakeService::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->m);
  std::vector<RecordedRequest> out;
  // Compares with the request's path exactly.
  for (const auto& r : impl_->recorded)
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeService::clear_requests() {
  std::lock_guard lock(impl_->m);
  impl_->recorded.clear();
}

}  // namespace mavrel::testing
