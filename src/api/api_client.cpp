#include "api/api_client.h"

#include "api/record_sinks.h"

#include "api/request_bodies.h"
#include "api/session_file.h"
#include "api/texts.h"
#include "common/ascii.h"
#include "json/stream.h"
#include "json/strict.h"
#include "platform/files.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace mavrel::api {
namespace {

constexpr std::chrono::seconds kTotalTimeout{60};
constexpr const char* kUserAgent = "Mavrel-PC/" MAVREL_VERSION;
// The most of a failure's answer that is read: the service explains a failure in a JSON object
// of a few dozen bytes ({"error": text}), and a proxy's page of HTML is a few KiB.
constexpr std::size_t kReplyLimit = std::size_t{2} << 20;
// The most of a 2xx answer that is read, decoded. Such an answer is read while it arrives, and
// memory grows with what its reader keeps, not with its length, so this only stops an endless or
// decompression-bomb answer. The longest legitimate answer is a listing: a folder of a million
// files with long names and paths (about 350 bytes per file written out) is some 350 MB; this
// leaves a margin of three times that.
constexpr std::size_t kStreamedReplyLimit = std::size_t{1} << 30;
// A 2xx answer up to this length is held whole and read at once; a longer one is read as it
// arrives, piece by piece where the transfer hands it over.
constexpr std::size_t kHeldReply = std::size_t{256} << 10;
// Set-Cookie headers looked at in one reply: a service sets one or two, and 50 is the most a browser
// must keep for one site; the rest of a reply that sends more is ignored.
constexpr std::size_t kCookiesLookedAt = 200;

std::unique_ptr<net::Client> make_http_client(std::optional<boost::asio::any_io_executor> loop,
                                              std::shared_ptr<net::Activity> activity) {
  try {
    net::ClientOptions o;
    o.activity = std::move(activity);
    o.total_timeout = kTotalTimeout;
    o.user_agent = kUserAgent;
    o.max_reply_body = kReplyLimit;
    o.max_streamed_body = kStreamedReplyLimit;
    o.over_limit = net::OverLimit::Fail;
    // A service may stand behind redirects (an address typed as http:// that leads to https://,
    // a moved host): they are followed, and the session cookie goes only to the origin that set
    // it (net::Request::origin_header), whichever step of them reaches it.
    o.redirects = net::Redirects::Follow;
    o.thread_name = "net-service";
    return std::make_unique<net::Client>(std::move(o), std::move(loop));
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

// ---- 2xx answers read while they arrive

// A 2xx body on its way from the transfer to its reader. Up to kHeldReply it is only held
// (`start`) and read once the transfer is over; beyond that, it is read piece by piece as it
// arrives, where the transfer hands each piece over (on the HTTP client's network thread, or the
// executor that drives its transfers): nothing waits for a piece, and no piece waits for a reader.
struct BodyPipe {
  std::mutex m;  // the transfer's side and the request's
  std::string start;
  json::SinkPtr root;  // until it is read, at once or as the body arrives
  std::unique_ptr<json::PushReader> reading;  // the body is read as it arrives
  bool refused = false;  // the reader refused the body: the transfer ends there
  bool ended = false;    // the request is over: nothing more is read, and the sinks are gone
};

// The transfer's side.
class PipeReader final : public net::BodyReader {
 public:
  explicit PipeReader(std::shared_ptr<BodyPipe> p) : p_(std::move(p)) {}
  bool wants(int status) override { return status >= 200 && status <= 299; }
  Take take(std::string_view bytes) override {
    std::lock_guard lock(p_->m);
    if (p_->ended || p_->refused) return Take::Stop;
    if (!p_->reading) {
      if (p_->start.size() + bytes.size() <= kHeldReply) {
        p_->start.append(bytes);
        return Take::Taken;
      }
      // Too long to hold: read from here on as it arrives.
      p_->reading = std::make_unique<json::PushReader>(std::move(p_->root));
      const std::string first = std::exchange(p_->start, std::string());
      if (!read(first)) return Take::Stop;
    }
    return read(bytes) ? Take::Taken : Take::Stop;
  }

 private:
  // Under the pipe's lock.
  bool read(std::string_view bytes) {
    try {
      if (p_->reading->add(bytes)) return true;
    } catch (const std::exception&) {
      // A record that cannot be kept (out of memory, a caller's limit): the answer is not used.
    }
    p_->refused = true;
    return false;
  }
  std::shared_ptr<BodyPipe> p_;
};

// The request's side: once the request is over, nothing of the body is read any more.
class PipeOwner {
 public:
  explicit PipeOwner(json::SinkPtr root) : p_(std::make_shared<BodyPipe>()) { p_->root = std::move(root); }
  ~PipeOwner() { finish(); }
  PipeOwner(const PipeOwner&) = delete;
  PipeOwner& operator=(const PipeOwner&) = delete;

  std::unique_ptr<net::BodyReader> reader() const { return std::make_unique<PipeReader>(p_); }

  // After the transfer's end (or to abandon it): a body read as it arrived is judged whole, and
  // its reader's sinks are let go here, on the request's side.
  void finish() {
    std::unique_ptr<json::PushReader> reading;
    bool refused = false;
    {
      std::lock_guard lock(p_->m);
      if (p_->ended) return;
      p_->ended = true;  // the transfer's side touches nothing more
      reading = std::move(p_->reading);
      refused = p_->refused;
      start_ = std::move(p_->start);
      root_ = std::move(p_->root);
    }
    streamed_ = reading != nullptr;
    if (streamed_ && !refused) {
      try {
        verdict_ = reading->finish();
      } catch (const std::exception&) {
        // As a refusal while it arrived.
      }
    }
  }

  // Whether the body read as its reader's value. Only after finish().
  bool verdict() {
    if (streamed_) return verdict_;
    return root_ && json::read_text(start_, std::move(root_));
  }

 private:
  std::shared_ptr<BodyPipe> p_;
  bool streamed_ = false;
  bool verdict_ = false;  // of a body read as it arrived
  std::string start_;     // a body held whole, with its reader
  json::SinkPtr root_;
};

// The service a stored session belongs to. A file from before origins were recorded is taken as the
// built-in service's: the one service a start talks to unless told otherwise. Handing such a cookie
// to whatever server a start names is what recording the origin prevents, so a session kept for
// another server needs one more sign-in there.
std::string session_owner(const SessionRecord& r) {
  return r.origin ? *r.origin : net::web_origin(MAVREL_DEFAULT_SERVER).value_or("");
}

// A redirect that is not followed leads away from the service; its reply rarely has a message of
// its own, so the user reads where it leads.
std::string redirect_message(const net::Response& res) {
  const std::string* to = res.header("location");
  if (!to || to->empty()) return texts::redirect_without_target;
  if (auto o = net::web_origin(*to)) return texts::redirects_to(*o);
  return texts::redirects_away;
}

ApiError no_connection(const net::Response& res) {
  return ApiError{ApiError::NoConnection{connection_cause(res.error.value_or("")), res.unreachable}};
}

// Queries are built outside the coroutines: g++ 12 mishandles braced lists holding string
// literals inside a coroutine body. (So are the request bodies, in request_bodies.cpp.)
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

std::shared_ptr<ApiClient> ApiClient::create(std::string base_url, const std::filesystem::path& config_dir,
                                             std::optional<boost::asio::any_io_executor> loop) {
  return std::make_shared<ApiClient>(std::move(base_url), config_dir, std::move(loop));
}

ApiClient::ApiClient(std::string base_url, const std::filesystem::path& config_dir)
    : ApiClient(std::move(base_url), config_dir, std::nullopt) {}

ApiClient::ApiClient(std::string base_url, const std::filesystem::path& config_dir,
                     std::optional<boost::asio::any_io_executor> loop)
    : session_path_(config_dir / "pc-session.json"),
      activity_(std::make_shared<net::Activity>()),
      http_(make_http_client(std::move(loop), activity_)),
      base_(without_trailing_slashes(std::move(base_url))),
      origin_(net::web_origin(base_).value_or("")) {
  // What a process killed while writing the session file left beside it.
  platform::remove_stale_temporaries(session_path_);
  // A session is held for the service that set it, or for the address that led there when it was
  // taken: a run through the same address signs in with it again. Another's stays in the file,
  // unused.
  if (auto stored = read_session_record(session_path_)) {
    std::string owner = session_owner(*stored);
    if (!origin_.empty() && (owner == origin_ || stored->via == origin_)) {
      cookie_ = std::move(stored->cookie);
      cookie_origin_ = std::move(owner);
    } else {
      foreign_session_ = true;
    }
  }
}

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

std::optional<net::OriginHeader> ApiClient::session_header() const {
  std::shared_lock lock(cookie_lock_);
  if (!cookie_) return std::nullopt;
  return net::OriginHeader{cookie_origin_, net::Header{"Cookie", *cookie_}};
}

void ApiClient::set_cookie(std::optional<std::string> cookie) { set_session(std::move(cookie), origin_); }

void ApiClient::set_session(std::optional<std::string> cookie, std::string origin) {
  // The file steps of concurrent calls are serialised, and each call's memory change happens
  // inside its own file step, so the file ends up holding the value last set in memory. The cookie
  // lock itself is held only for the assignment; no file work happens under it.
  std::lock_guard file_step(session_file_mutex());
  {
    std::unique_lock lock(cookie_lock_);
    cookie_ = cookie;
    cookie_origin_ = cookie ? origin : std::string();
  }
  // The session of another service, which this client never held, is not this client's to end.
  if (!cookie && foreign_session_) return;
  foreign_session_ = false;
  store_session_file(session_path_, cookie, origin, origin_);
}

void ApiClient::capture_cookies(const std::vector<net::Header>& headers, const std::string& origin) {
  // The last session cookie of the reply is the one that stays, so it alone is stored: the file is
  // sealed and written once per reply, however many the reply sets.
  std::optional<std::string_view> last;
  std::size_t seen = 0;
  for (const net::Header& h : headers) {
    if (!ascii::iequal(h.name, "set-cookie")) continue;
    if (++seen > kCookiesLookedAt) break;
    // A Set-Cookie value is looked at only when it holds nothing but visible ASCII and tabs.
    if (!ascii::visible_text(h.value)) continue;
    const std::string_view v = h.value;
    const std::string_view pair = v.substr(0, v.find(';'));
    if (pair.starts_with("session=")) last = pair;
  }
  if (last) set_session(std::string(*last), origin);
}

rt::Task<ApiResult<Unit>> ApiClient::exchange(Method m, std::string path, Query query,
                                              std::optional<std::string> body,
                                              std::unique_ptr<net::BodyReader> reader) {
  // A request in flight keeps the client (and its HTTP client) alive.
  const auto keep_alive = weak_from_this().lock();

  net::Request req;
  req.method = m == Method::Get ? net::Method::Get : net::Method::Post;
  req.url = base_url() + "/" + path;
  if (!query.empty()) req.url += "?" + form_urlencode(query);
  req.origin_header = session_header();
  if (body) {
    req.body = std::move(*body);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  req.reader = std::move(reader);

  net::Response res = co_await http_->send(std::move(req));
  if (res.status == 0) co_return err(no_connection(res));
  // The session is renewed from the final reply whatever its status, before its body counts; it
  // belongs to the origin that answered.
  capture_cookies(res.headers, net::web_origin(res.url).value_or(origin_));
  if (res.error) co_return err(no_connection(res));
  if (res.status == 401) co_return err(ApiError{ApiError::SessionExpired{}});
  if (res.status >= 200 && res.status <= 299) co_return Unit{};
  std::string message = server_message(res.body);
  if (message.empty() && res.status >= 300 && res.status <= 399) message = redirect_message(res);
  co_return err(ApiError{ApiError::Server{static_cast<std::uint16_t>(res.status), std::move(message)}});
}

// The one request routine, generic over the kind of reply: a 2xx body is read into `root` (or
// the record T) while it arrives.
struct Requests {
  static rt::Task<ApiResult<Unit>> read(ApiClient& c, ApiClient::Method m, std::string path, ApiClient::Query query,
                                        std::optional<std::string> body, json::SinkPtr root) {
    PipeOwner pipe(std::move(root));
    auto reply = co_await c.exchange(m, std::move(path), std::move(query), std::move(body), pipe.reader());
    pipe.finish();
    if (!reply) co_return err(std::move(reply).error());
    if (!pipe.verdict()) co_return err(ApiError{ApiError::UnexpectedResponse{}});
    co_return Unit{};
  }

  template <class T>
  static rt::Task<ApiResult<T>> record(ApiClient& c, ApiClient::Method m, std::string path, ApiClient::Query query,
                                       std::optional<std::string> body) {
    T value{};
    auto r = co_await read(c, m, std::move(path), std::move(query), std::move(body), make_sink(value));
    if (!r) co_return err(std::move(r).error());
    co_return std::move(value);
  }
};

rt::Task<ApiResult<Unit>> ApiClient::request_json(Method m, std::string path, Query query,
                                                  std::optional<std::string> body) {
  // Any single well-formed JSON value, by the same strict rules as the records; nothing is built.
  co_return co_await Requests::read(*this, m, std::move(path), std::move(query), std::move(body), json::skip_sink());
}

rt::Task<ApiResult<User>> ApiClient::login(std::string email, std::string password) {
  auto r = co_await request_json(Method::Post, "api/login", {}, login_body(std::move(email), std::move(password)));
  if (!r) {
    ApiError e = std::move(r).error();
    if (std::holds_alternative<ApiError::SessionExpired>(e.kind))
      co_return err(ApiError{ApiError::Server{401, texts::wrong_credentials}});
    if (const auto* s = std::get_if<ApiError::Server>(&e.kind); s && s->status == 429)
      co_return err(ApiError{ApiError::Server{429, texts::too_many_attempts}});
    co_return err(std::move(e));
  }
  co_return co_await me();
}

rt::Task<ApiResult<User>> ApiClient::me() {
  auto r = co_await Requests::record<User>(*this, Method::Get, "api/me", {}, std::nullopt);
  if (!r && std::holds_alternative<ApiError::SessionExpired>(r.error().kind)) set_cookie(std::nullopt);
  co_return r;
}

rt::Task<void> ApiClient::logout() {
  // Whatever the service says (or if it cannot be reached), the local sign-out happens.
  (void)co_await request_json(Method::Post, "api/logout", {}, std::nullopt);
  set_cookie(std::nullopt);
}

rt::Task<ApiResult<Listing>> ApiClient::ls(std::string path) {
  co_return co_await Requests::record<Listing>(*this, Method::Get, "api/ls", ls_query(std::move(path)), std::nullopt);
}

rt::Task<ApiResult<Listing>> ApiClient::ls(std::string path, std::function<void(FileEntry&)> on_file,
                                            Folders folders) {
  Listing listing;
  auto r = co_await Requests::read(*this, Method::Get, "api/ls", ls_query(std::move(path)), std::nullopt,
                                  listing_sink(listing, std::move(on_file), folders));
  if (!r) co_return err(std::move(r).error());
  co_return std::move(listing);
}

rt::Task<ApiResult<Unit>> ApiClient::mkdir(std::string parent, std::string name) {
  co_return co_await request_json(Method::Post, "api/mkdir", {}, mkdir_body(std::move(parent), std::move(name)));
}

rt::Task<ApiResult<UploadInit>> ApiClient::upload_init(std::string dest_dir, std::string name,
                                                       std::string content_type, std::uint64_t size,
                                                       bool accelerate) {
  co_return co_await Requests::record<UploadInit>(
      *this, Method::Post, "api/upload/init", {},
      init_body(std::move(dest_dir), std::move(name), std::move(content_type), size, accelerate));
}

rt::Task<ApiResult<R>> ApiClient::upload_urls(std::string key, std::string upload_id, std::uint32_t first,
                                              std::uint32_t last, bool accelerate) {
  co_return co_await Requests::record<R>(*this, Method::Get, "api/upload/urls",
                                urls_query(std::move(key), std::move(upload_id), first, last, accelerate),
                                std::nullopt);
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
