#pragma once
// An in-process fake of the company's web service for the tests: a real HTTP server (cpp-httplib)
// on 127.0.0.1 at a free port, started by the constructor and stopped by the destructor.
//
// It records every request as it arrived, so tests can assert what went over the wire, and it can
// be told to answer particular requests in any way (status, body, Set-Cookie list, extra headers,
// a delay, a dropped connection). Unless told otherwise it behaves as a small but realistic
// service with all ten endpoints of the API:
//
//   POST api/login          {"email","password"}  -> 200 {"ok":true} + Set-Cookie "session=<random>;
//                                                    Path=/; HttpOnly; SameSite=Lax"; 401 on wrong
//                                                    credentials; 400 on a malformed body
//   GET  api/me                                   -> the account's user record
//   POST api/logout                               -> ends the session; 200 {"ok":true} and an expiring
//                                                    Set-Cookie "session=; Path=/; Max-Age=0"
//   GET  api/ls?path=<folder>                     -> the folder's listing (404 when it does not exist,
//                                                    unless set_list_missing_folders says otherwise)
//   POST api/mkdir          {"name","path"}       -> creates <path><name>/ (400 bad name, 404 no parent,
//                                                    409 exists)
//   POST api/upload/init    {"accelerate","name","path","size","type"}
//                                                 -> size <= single_limit (32 MiB): {"mode":"single",
//                                                    "key","url","contentType"}; larger: {"mode":
//                                                    "multipart","key","uploadId","partSize"}.
//                                                    Folders on the way are created as needed.
//   GET  api/upload/urls?key&uploadId&first&last&accelerate
//                                                 -> {"urls":{"<n>":"<url>",...}} for first..last
//   POST api/upload/complete {"key","parts":[{"ETag","PartNumber"}],"uploadId"} -> 200 {"ok":true}
//   POST api/upload/abort   {"key","uploadId"}    -> 200 {"ok":true}
//   POST api/upload/done                          -> 200 {"ok":true}
//
// Every endpoint but api/login answers 401 {"error":"No autenticado"} without a valid session
// cookie. Failures carry a JSON body {"error":"<Spanish text>"}; unknown paths answer 404.
//
// Folders and keys. The service keeps one tree of "full" paths: each company's material lives
// under "<company-slug>/". A company user sees its company folder as the root: the remote folder
// "Rodaje 1/" of a user of company "acme" is the full path "acme/Rodaje 1/". An administrator (a
// user without company) sees the whole tree: the root holds one folder per company (name = slug,
// label = the company's name), and uploading straight into the root is refused (400).
// The object key of an upload is the full path of its folder followed by the file name:
//     key = "<company-slug>/<dest_dir><name>"   for a company user,
//     key = "<dest_dir><name>"                  for an administrator (dest_dir starts with a slug).
//
// Files in listings: the ones added with add_file, plus every key handed out by api/upload/init in
// that folder for which the store hook `object_size` reports a size (the fake object store knows
// what was really uploaded). So after a finished upload the file shows with its size, and a second
// upload of it is skipped.
//
// Presigned URLs (unless StoreHooks::presign says otherwise), path style on the store's base URL,
// each key segment percent-encoded:
//     single:  <store>/<key>?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=fake&X-Amz-Expires=3600&X-Amz-Signature=<hex>
//     part:    <store>/<key>?partNumber=<n>&uploadId=<id>&X-Amz-Algorithm=...&X-Amz-Signature=<hex>
// where <store> is the accelerated base URL when the request asked for acceleration.
//
// Scripted replies are matched by the raw path. Note that libcurl, on its own, sends a request once
// more on a fresh connection when a kept-alive connection closes before any byte of a reply: a
// pushed Drop::BeforeReply therefore reaches a client's second attempt with the next answer. To
// make a path unreachable, drop it from set_handler instead.
//
// Threads: requests are served on the server's own threads; every method here may be called from
// any thread. Hooks are called without the fake's lock held, so they may call back into it.
#include "api/records.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mavrel::testing {

// One request exactly as the service received it.
struct RecordedRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the raw (still percent-encoded) path of the request target, e.g. "/api/ls"
  std::string query;   // the raw text after the first "?", "" when there is none
  bool has_query = false;  // whether the target held a "?" at all
  // Header names as sent. cpp-httplib hands them over sorted by name (letter case ignored), with
  // blanks around each value removed; headers of the same name keep the order in which they arrived.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the body bytes as received

  std::string target() const { return has_query ? path + "?" + query : path; }
  // The first header with that name (letter case ignored), or null.
  const std::string* header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  // The query's parameters, decoded as the server decodes them.
  std::multimap<std::string, std::string> params() const;
};

// How to answer one request.
struct Reply {
  // Set: answer this status and body instead of the service's own answer (which is then not
  // computed: the request has no effect). Unset: the service answers as usual, and the fields
  // below are applied to its answer.
  std::optional<int> status;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::string> set_cookies;                     // each its own Set-Cookie, in this order
  std::vector<std::pair<std::string, std::string>> headers;  // further headers
  std::chrono::milliseconds delay{0};                        // wait before answering; ends early when the service stops
  enum class Drop {
    None,
    BeforeReply,  // close the connection without sending a byte of a reply
    MidBody,      // send the status and headers, then half the body, then close
  };
  Drop drop = Drop::None;
};

struct FakeAccount {
  std::string email;     // the sign-in address, compared exactly
  std::string password;
  api::User user;        // what api/me answers; no company = an administrator
};

struct CompletedUpload {
  std::string key;
  std::string upload_id;
  std::vector<std::pair<std::uint32_t, std::string>> parts;  // part number, ETag, as sent
};

// Where the fake meets the fake object store.
struct StoreHooks {
  // The size of the object stored under the key, if it is there. Consulted by api/ls for the keys
  // that api/upload/init handed out.
  std::function<std::optional<std::uint64_t>(const std::string& key)> object_size;
  // Starts a multipart upload at the store and returns its upload id. Default: a random id.
  std::function<std::string(const std::string& key)> create_multipart;
  // Finishes a multipart upload; false makes api/upload/complete answer 400. Default: true.
  std::function<bool(const CompletedUpload&)> complete_multipart;
  // Abandons a multipart upload. Default: nothing.
  std::function<void(const std::string& key, const std::string& upload_id)> abort_multipart;
  // The presigned URL of a single PUT (upload_id empty, part 0) or of one part. Default: above.
  std::function<std::string(const std::string& key, const std::string& upload_id, std::uint32_t part,
                            bool accelerate)>
      presign;
};

class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:<port>", without a trailing "/".
  std::string base_url() const;
  int port() const;

  // --- Accounts and sessions -------------------------------------------------------------------
  // Adds (or replaces) an account; a company user's company and its root folder are registered too.
  void add_account(FakeAccount account);
  // Registers a company (shown in an administrator's root) and its root folder "<slug>/".
  void add_company(const std::string& slug, const std::string& name);
  // A fresh signed-in session for the account, as the Cookie text "session=<token>".
  std::string open_session(const std::string& email);
  // Whether the Cookie text (e.g. "session=abc") names a live session.
  bool session_valid(const std::string& cookie) const;
  // Ends every session, as if they had all expired.
  void expire_sessions();

  // --- Folders and files (full paths, see above) ------------------------------------------------
  // Creates the folder and the folders above it; `full_path` ends in "/".
  void add_folder(const std::string& full_path);
  // Adds a file (and its folders) with a size and a modification time in seconds.
  void add_file(const std::string& full_key, std::uint64_t size, std::int64_t modified = 0);
  bool has_folder(const std::string& full_path) const;
  // Whether api/ls answers a folder that does not exist with an empty listing instead of 404, as a
  // service over an object store does, where a folder is only a prefix of keys. Default: false.
  void set_list_missing_folders(bool empty_listing);

  // --- Upload behaviour ---------------------------------------------------------------------------
  // Base URLs of the object store for the direct and the accelerated route (the accelerated one
  // defaults to the direct one). Default: "http://127.0.0.1:9/store", where nothing listens.
  void set_store(std::string direct_base_url, std::string accelerated_base_url = "");
  void set_store_hooks(StoreHooks hooks);
  // Largest size answered with a single target (default 33,554,432), and the partSize proposed for
  // larger files (default 33,554,432; none: the key is left out).
  void set_single_limit(std::uint64_t bytes);
  void set_part_size(std::optional<std::uint64_t> bytes);
  // Keys handed out by api/upload/init, in order.
  std::vector<std::string> issued_keys() const;
  std::vector<CompletedUpload> completed_uploads() const;
  std::vector<std::pair<std::string, std::string>> aborted_uploads() const;  // key, upload id
  int done_count() const;

  // --- Scripted answers -------------------------------------------------------------------------
  // The next request whose path equals `path` (e.g. "/api/login") is answered with `reply`; several
  // replies for one path are used in the order given, each once.
  void push_reply(std::string path, Reply reply);
  // Consulted for every request without a pushed reply; an answer replaces (or adjusts) the
  // service's own as a pushed reply would. Called on the server's threads, without the fake's lock.
  void set_handler(std::function<std::optional<Reply>(const RecordedRequest&)> handler);

  // --- What went over the wire ----------------------------------------------------------------------
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mavrel::testing
