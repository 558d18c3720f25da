#pragma once
// The client of the service's JSON API: base URL, session cookie (in memory and, protected, in
// pc-session.json), and one request routine behind every operation.
#include "api/api_error.h"
#include "api/records.h"
#include "api/text.h"
#include "common/result.h"
#include "net/http.h"
#include "rt/runtime.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace mavrel::api {

template <class T>
using ApiResult = Result<T, ApiError>;

class ApiClient : public std::enable_shared_from_this<ApiClient> {
 public:
  // Builds the client; throws std::runtime_error (its text holds "http client") when the HTTP client
  // cannot be built. Sends nothing.
  static std::shared_ptr<ApiClient> create(std::string base_url, const std::filesystem::path& config_dir);
  // The same, its transfers driven by handlers on `loop` (see net::Client) instead of a network
  // thread of their own.
  static std::shared_ptr<ApiClient> create(std::string base_url, const std::filesystem::path& config_dir,
                                           std::optional<boost::asio::any_io_executor> loop);

  std::string base_url() const;
  bool has_session() const;
  // The session cookie, taken as set by this client's own origin.
  void set_cookie(std::optional<std::string> cookie);
  // The session cookie held now, if any (to tell whether a call changed the session).
  std::optional<std::string> cookie() const;
  // Whether the service still answers (net/activity.h); a client of the store made with it counts
  // with it.
  const std::shared_ptr<net::Activity>& activity() const { return activity_; }

  enum class Method { Get, Post };
  using Query = std::vector<std::pair<std::string, std::string>>;

  // The one request routine, for a reply whose 2xx body must be one JSON value of any kind. No
  // caller uses that value, so it is checked and dropped, never built. `body`, when given, is the
  // request's JSON text, sent as application/json.
  rt::Task<ApiResult<Unit>> request_json(Method m, std::string path, Query query,
                                         std::optional<std::string> body);

  rt::Task<ApiResult<User>> login(std::string email, std::string password);
  rt::Task<ApiResult<User>> me();
  rt::Task<void> logout();

  rt::Task<ApiResult<Listing>> ls(std::string path);
  // The listing without its files: each one goes to `on_file` while the answer is read (where the
  // client's transfers are driven, one file after the other), for a caller that keeps little of
  // each in a folder of very many. After a failure, the files handed over are of no use. With
  // Folders::Checked, the folders are read by their rules and not kept either.
  rt::Task<ApiResult<Listing>> ls(std::string path, std::function<void(FileEntry&)> on_file,
                                  Folders folders = Folders::Kept);
  rt::Task<ApiResult<Unit>> mkdir(std::string parent, std::string name);

  rt::Task<ApiResult<UploadInit>> upload_init(std::string dest_dir, std::string name, std::string content_type,
                                              std::uint64_t size, bool accelerate);
  rt::Task<ApiResult<R>> upload_urls(std::string key, std::string upload_id, std::uint32_t first,
                                     std::uint32_t last, bool accelerate);
  rt::Task<ApiResult<Unit>> upload_complete(std::string key, std::string upload_id,
                                            std::vector<CompletedPart> parts);
  rt::Task<void> upload_abort(std::string key, std::string upload_id);
  rt::Task<void> upload_done();

  // Implementation details below may change; the operations above are the interface.
  ApiClient(std::string base_url, const std::filesystem::path& config_dir);
  ApiClient(std::string base_url, const std::filesystem::path& config_dir,
            std::optional<boost::asio::any_io_executor> loop);

 private:
  // The request routine's steps that read answers into records (defined with the client).
  friend struct Requests;
  // Everything of a request but reading a 2xx body, which goes to `reader`: success once a 2xx
  // reply's body has been read, or the error.
  rt::Task<ApiResult<Unit>> exchange(Method m, std::string path, Query query, std::optional<std::string> body,
                                     std::unique_ptr<net::BodyReader> reader);
  // The session cookie of a reply that came from `origin` (the service, or where the base URL's
  // redirects led).
  void capture_cookies(const std::vector<net::Header>& headers, const std::string& origin);
  // The cookie and the origin of the service that set it; the file holds both, and this client's
  // own origin when it differs (see session_file.h).
  void set_session(std::optional<std::string> cookie, std::string origin);
  // The Cookie header of the session held, for the origin that set it.
  std::optional<net::OriginHeader> session_header() const;

  std::filesystem::path session_path_;
  std::shared_ptr<net::Activity> activity_;
  std::unique_ptr<net::Client> http_;
  mutable std::shared_mutex base_lock_;
  std::string base_;
  std::string origin_;  // the base URL's origin (net::web_origin); empty when it has none
  mutable std::shared_mutex cookie_lock_;
  std::optional<std::string> cookie_;
  // The origin that set the cookie: it goes to no other, whichever URL a request starts from.
  std::string cookie_origin_;
  // The session file holds a session of another service, which this client does not send; under
  // session_file_mutex().
  bool foreign_session_ = false;
};

// trim_white_space (the mkdir command's trim of a new folder's name) is declared in api/text.h.

}  // namespace mavrel::api
