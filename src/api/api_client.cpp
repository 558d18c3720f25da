#include "api/api_client.h"

#include "api/session_file.h"
#include "common/ascii.h"
#include "json/stream.h"
#include "json/strict.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>

namespace mavrel::api {
namespace {

constexpr std::chrono::seconds kTotalTimeout{60};
constexpr const char* kUserAgent = "Mavrel-PC/" MAVREL_VERSION;
// The most of a reply that is read: far beyond any real listing (a folder of ten thousand files
// answers about 1.5 MB), and small enough that what the records of a hostile reply take in memory
// stays bounded (at worst about 15 bytes of records per byte of text, for folders written as
// ["",""]).
constexpr std::size_t kReplyLimit = std::size_t{2} << 20;

std::unique_ptr<net::Client> make_http_client() {
  try {
    net::ClientOptions o;
    o.total_timeout = kTotalTimeout;
    o.user_agent = kUserAgent;
    o.max_reply_body = kReplyLimit;
    o.over_limit = net::OverLimit::Fail;
    // Neither the request's body (a password) nor the session goes to another origin, and no
    // session comes back from one.
    o.redirects = net::Redirects::SameOrigin;
    return std::make_unique<net::Client>(std::move(o));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("the http client cannot be built: ") + e.what());
  }
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The value of an "error" member: kept when it is a string, else it clears what an earlier one
// said (the last member counts).
class ErrorValue final : public json::Sink {
 public:
  explicit ErrorValue(std::optional<std::string>& out) : out_(out) {}
  json::Step take(json::Event& e) override {
    if (e.type == json::Event::Type::String) {
      out_ = std::move(*e.text);
      return json::Step::done();
    }
    out_.reset();
    return json::Step::push(json::skip_sink(), true);
  }
  json::Step child_done() override { return json::Step::done(); }

 private:
  std::optional<std::string>& out_;
};

// A JSON object, of which only the "error" members are looked at.
class ErrorObject final : public json::Sink {
 public:
  explicit ErrorObject(std::optional<std::string>& out) : out_(out) {}
  json::Step take(json::Event& e) override {
    if (!open_) {
      open_ = true;
      return e.type == json::Event::Type::BeginObject ? json::Step::more() : json::Step::fail();
    }
    if (e.type == json::Event::Type::EndObject) return json::Step::done();
    if (*e.text == "error") return json::Step::push(std::make_unique<ErrorValue>(out_), false);
    return json::Step::push(json::skip_sink(), false);
  }

 private:
  std::optional<std::string>& out_;
  bool open_ = false;
};

// The service's explanation of a failure: the last "error" member of a JSON object, when it is a
// string; otherwise nothing.
std::string server_message(std::string_view body) {
  std::optional<std::string> message;
  if (!json::read_text(body, std::make_unique<ErrorObject>(message))) return {};
  return message.value_or("");
}

// Compact, keys in byte order (nlohmann's objects are sorted maps), non-ASCII as UTF-8. Text that
// is not UTF-8 cannot go into JSON; it is sent with replacement characters rather than failing.
std::string body_text(const nlohmann::json& body) {
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Any single well-formed JSON value, by the same strict rules as the records; nothing is built.
std::optional<Unit> read_any_json(std::string_view body) {
  if (!json::valid(body)) return std::nullopt;
  return Unit{};
}

ApiError no_connection(const net::Response& res) {
  return ApiError{ApiError::NoConnection{connection_cause(res.error.value_or("")), res.unreachable}};
}

// Request bodies and queries are built outside the coroutines: g++ 12 mishandles braced lists
// holding string literals inside a coroutine body.
nlohmann::json login_body(std::string email, std::string password) {
  return {{"email", std::move(email)}, {"password", std::move(password)}};
}

nlohmann::json mkdir_body(std::string parent, std::string name) {
  return {{"path", std::move(parent)}, {"name", std::move(name)}};
}

nlohmann::json init_body(std::string dest_dir, std::string name, std::string content_type, std::uint64_t size,
                         bool accelerate) {
  return {{"accelerate", accelerate},
          {"name", std::move(name)},
          {"path", std::move(dest_dir)},
          {"size", size},
          {"type", std::move(content_type)}};
}

nlohmann::json complete_body(std::string key, std::string upload_id, std::vector<CompletedPart> parts) {
  nlohmann::json list = nlohmann::json::array();
  for (CompletedPart& p : parts) {
    nlohmann::json part = nlohmann::json::object();
    part["PartNumber"] = p.part_number;
    part["ETag"] = std::move(p.etag);
    list.push_back(std::move(part));
  }
  return {{"key", std::move(key)}, {"parts", std::move(list)}, {"uploadId", std::move(upload_id)}};
}

nlohmann::json abort_body(std::string key, std::string upload_id) {
  return {{"key", std::move(key)}, {"uploadId", std::move(upload_id)}};
}

ApiClient::Query ls_query(std::string path) { return {{"path", std::move(path)}}; }

ApiClient::Query urls_query(std::string key, std::string upload_id, std::uint32_t first, std::uint32_t last,
                            bool accelerate) {
  return {{"key", std::move(key)},
          {"uploadId", std::move(upload_id)},
          {"first", std::to_string(first)},
          {"last", std::to_string(last)},
          {"accelerate", accelerate ? "1" : "0"}};
}

}  // namespace

std::shared_ptr<ApiClient> ApiClient::create(std::string base_url, const std::filesystem::path& config_dir) {
  return std::make_shared<ApiClient>(std::move(base_url), config_dir);
}

ApiClient::ApiClient(std::string base_url, const std::filesystem::path& config_dir)
    : session_path_(config_dir / "pc-session.json"),
      http_(make_http_client()),
      base_(without_trailing_slashes(std::move(base_url))),
      cookie_(read_session_file(session_path_)) {}

std::string ApiClient::base_url() const {
  std::shared_lock lock(base_lock_);
  return base_;
}

bool ApiClient::has_session() const {
  std::shared_lock lock(cookie_lock_);
  return cookie_.has_value();
}

std::optional<std::string> ApiClient::cookie() const {
  std::shared_lock lock(cookie_lock_);
  return cookie_;
}

void ApiClient::set_cookie(std::optional<std::string> cookie) {
  // The file steps of concurrent calls are serialised, and each call's memory change happens
  // inside its own file step, so the file ends up holding the value last set in memory. The cookie
  // lock itself is held only for the assignment; no file work happens under it.
  std::lock_guard file_step(session_file_mutex());
  {
    std::unique_lock lock(cookie_lock_);
    cookie_ = cookie;
  }
  store_session_file(session_path_, cookie);
}

void ApiClient::capture_cookies(const std::vector<net::Header>& headers) {
  for (const net::Header& h : headers) {
    // A Set-Cookie value is looked at only when it holds nothing but visible ASCII and tabs.
    if (!ascii::iequal(h.name, "set-cookie") || !ascii::visible_text(h.value)) continue;
    const std::string_view v = h.value;
    const std::string_view pair = v.substr(0, v.find(';'));
    if (pair.starts_with("session=")) set_cookie(std::string(pair));
  }
}

rt::Task<ApiResult<std::string>> ApiClient::exchange(Method m, std::string path, Query query,
                                                     std::optional<nlohmann::json> body) {
  // A request in flight keeps the client (and its HTTP client) alive.
  const auto keep_alive = weak_from_this().lock();

  net::Request req;
  req.method = m == Method::Get ? net::Method::Get : net::Method::Post;
  req.url = base_url() + "/" + path;
  if (!query.empty()) req.url += "?" + form_urlencode(query);
  if (auto c = cookie()) req.headers.push_back({"Cookie", std::move(*c)});
  if (body) {
    req.body = body_text(*body);
    req.headers.push_back({"Content-Type", "application/json"});
  }

  net::Response res = co_await http_->send(std::move(req));
  if (res.status == 0) co_return err(no_connection(res));
  // The session is renewed from the final reply whatever its status, before its body counts.
  capture_cookies(res.headers);
  if (res.error) co_return err(no_connection(res));
  if (res.status == 401) co_return err(ApiError{ApiError::SessionExpired{}});
  if (res.status >= 200 && res.status <= 299) co_return std::move(res.body);
  co_return err(ApiError{ApiError::Server{static_cast<std::uint16_t>(res.status), server_message(res.body)}});
}

template <class T>
rt::Task<ApiResult<T>> ApiClient::request(Method m, std::string path, Query query,
                                          std::optional<nlohmann::json> body,
                                          std::optional<T> (*read)(std::string_view)) {
  auto reply = co_await exchange(m, std::move(path), std::move(query), std::move(body));
  if (!reply) co_return err(std::move(reply).error());
  std::optional<T> value = read(*reply);
  if (!value) co_return err(ApiError{ApiError::UnexpectedResponse{}});
  co_return std::move(*value);
}

rt::Task<ApiResult<Unit>> ApiClient::request_json(Method m, std::string path, Query query,
                                                  std::optional<nlohmann::json> body) {
  co_return co_await request<Unit>(m, std::move(path), std::move(query), std::move(body), &read_any_json);
}

rt::Task<ApiResult<User>> ApiClient::login(std::string email, std::string password) {
  auto r = co_await request_json(Method::Post, "api/login", {}, login_body(std::move(email), std::move(password)));
  if (!r) {
    ApiError e = std::move(r).error();
    if (std::holds_alternative<ApiError::SessionExpired>(e.kind))
      co_return err(ApiError{ApiError::Server{401, "Email o contraseña incorrectos"}});
    if (const auto* s = std::get_if<ApiError::Server>(&e.kind); s && s->status == 429)
      co_return err(ApiError{ApiError::Server{429, "Demasiados intentos, espera un minuto"}});
    co_return err(std::move(e));
  }
  co_return co_await me();
}

rt::Task<ApiResult<User>> ApiClient::me() {
  auto r = co_await request<User>(Method::Get, "api/me", {}, std::nullopt, &read_user);
  if (!r && std::holds_alternative<ApiError::SessionExpired>(r.error().kind)) set_cookie(std::nullopt);
  co_return r;
}

rt::Task<void> ApiClient::logout() {
  // Whatever the service says (or if it cannot be reached), the local sign-out happens.
  (void)co_await request_json(Method::Post, "api/logout", {}, std::nullopt);
  set_cookie(std::nullopt);
}

rt::Task<ApiResult<Listing>> ApiClient::ls(std::string path) {
  co_return co_await request<Listing>(Method::Get, "api/ls", ls_query(std::move(path)), std::nullopt, &read_listing);
}

rt::Task<ApiResult<Unit>> ApiClient::mkdir(std::string parent, std::string name) {
  co_return co_await request_json(Method::Post, "api/mkdir", {}, mkdir_body(std::move(parent), std::move(name)));
}

rt::Task<ApiResult<UploadInit>> ApiClient::upload_init(std::string dest_dir, std::string name,
                                                       std::string content_type, std::uint64_t size,
                                                       bool accelerate) {
  co_return co_await request<UploadInit>(
      Method::Post, "api/upload/init", {},
      init_body(std::move(dest_dir), std::move(name), std::move(content_type), size, accelerate), &read_upload_init);
}

rt::Task<ApiResult<R>> ApiClient::upload_urls(std::string key, std::string upload_id, std::uint32_t first,
                                              std::uint32_t last, bool accelerate) {
  co_return co_await request<R>(Method::Get, "api/upload/urls",
                                urls_query(std::move(key), std::move(upload_id), first, last, accelerate),
                                std::nullopt, &read_r);
}

rt::Task<ApiResult<Unit>> ApiClient::upload_complete(std::string key, std::string upload_id,
                                                     std::vector<CompletedPart> parts) {
  co_return co_await request_json(Method::Post, "api/upload/complete", {},
                                  complete_body(std::move(key), std::move(upload_id), std::move(parts)));
}

rt::Task<void> ApiClient::upload_abort(std::string key, std::string upload_id) {
  (void)co_await request_json(Method::Post, "api/upload/abort", {}, abort_body(std::move(key), std::move(upload_id)));
}

rt::Task<void> ApiClient::upload_done() {
  (void)co_await request_json(Method::Post, "api/upload/done", {}, std::nullopt);
}

}  // namespace mavrel::api
