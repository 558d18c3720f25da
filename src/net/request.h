#pragma once
// What the HTTP client (net/http.h) is told and answers: its options, a request, a reply and the
// two interfaces through which a body streams in or out. Plain types, without the client.
#include "net/activity.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mavrel::net {

// What happens to a reply whose body, decoded, is longer than the client keeps.
enum class OverLimit {
  Fail,       // the request fails (the reply's head arrived, its body could not be read)
  KeepStart,  // the body's start is kept, the rest is not read (the connection is closed), and
              // the reply counts as whole; Response::body_cut says so
};

// Where redirects may take a request.
enum class Redirects {
  Follow,      // anywhere over http or https
  SameOrigin,  // only to the scheme, host and port of the request's URL; a redirect elsewhere is
               // not followed and is itself the final reply
};

struct ClientOptions {
  std::chrono::milliseconds total_timeout{0};    // whole exchange, redirects included; 0 = none
  std::chrono::milliseconds connect_timeout{0};  // 0 = libcurl's default
  // Idle connections kept for reuse, per host (host and port); 0 = libcurl's default cache. libcurl
  // has no cap on idle connections alone: this caps all connections to one host, which bounds the
  // idle ones (a transfer beyond it waits for a connection of that host to be free).
  long max_idle_per_host = 0;
  std::optional<std::string> user_agent;  // none: no User-Agent header at all
  // The most of a reply's body kept in memory, counted after decoding.
  std::size_t max_reply_body = std::size_t{4} << 20;
  // The most of a reply's body handed to a request's BodyReader, counted after decoding; a longer
  // body fails the request as one longer than max_reply_body does under OverLimit::Fail.
  std::size_t max_streamed_body = std::size_t{1} << 30;
  OverLimit over_limit = OverLimit::Fail;
  Redirects redirects = Redirects::Follow;
  // A floor under the transfer rate: an exchange that moves fewer than low_speed_limit bytes a
  // second for low_speed_time on end fails (a peer that reads or answers a byte at a time would
  // otherwise hold it until the total time-out). 0: no floor.
  long low_speed_limit = 0;
  std::chrono::seconds low_speed_time{0};
  // The root certificate authorities that server certificates are verified against, as PEM text;
  // none: those built into the program. The client's own are parsed once, when it is made; the
  // built-in ones once per process, when its first TLS connection needs them.
  std::optional<std::string> root_authorities;
  // The name of the client's network thread as ps, top and debuggers show it: its role, at most
  // 15 bytes (the rest is cut).
  std::string thread_name = "net";
  // Told of every transfer's start, its bytes moving and its end (see net/activity.h); none: nobody
  // watches.
  std::shared_ptr<Activity> activity;
};

enum class Method { Get, Post, Put, Head };

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// A request body handed over in frames. pull() is called on the network thread, each time libcurl
// wants more bytes and the previous frame is used up; it returns the next frame, or an empty span
// at the end. A frame must stay valid until the next pull() or until the stream is destroyed.
// The client copies from a frame only into libcurl's send buffer, and reads no more than the
// request's content_length: a stream that ends sooner, or whose pull() throws, fails the request
// (with the exception's text). The stream belongs to the transfer and is destroyed on the network
// thread when the transfer ends, fails or is cancelled, before the operation completes.
//
// A stream whose next frame is still being prepared elsewhere (read from a disk, say) returns
// not_ready() instead of blocking the network thread: the transfer then pauses, and the stream
// calls the function it was given through set_resume() once a frame is there. That function may
// be called from any thread, and more often than needed; it does nothing once the transfer is over.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual std::span<const std::uint8_t> pull() = 0;
  // Called once, on the network thread, before the first pull().
  virtual void set_resume(std::function<void()> resume) { (void)resume; }
  // The whole body in one frame, when the stream holds all of it already: the client then sends
  // it in the same write as the request's head. Taking it is pulling it (the next pull() returns
  // the end); the frame stays valid until the stream is destroyed. Asked at most once, on the
  // caller's thread when the request is handed to the client, before anything else; nothing (the
  // default) means the body is pulled frame by frame.
  virtual std::optional<std::span<const std::uint8_t>> take_whole() { return std::nullopt; }
  // The answer of pull() that means "nothing yet": empty, and told apart from the end by its address.
  static std::span<const std::uint8_t> not_ready() { return {&not_ready_mark_, std::size_t{0}}; }
  static bool is_not_ready(std::span<const std::uint8_t> frame) { return frame.data() == &not_ready_mark_; }

 private:
  static constexpr std::uint8_t not_ready_mark_ = 0;
};

// Takes the body of a final reply as it arrives, instead of Response::body, for a caller that
// reads a large body while it streams and keeps only part of it. Its calls come on the network
// thread, so each one only hands the bytes on. It belongs to the transfer and is destroyed on the
// network thread when the transfer ends, fails or is cancelled, before the operation completes:
// that is how the reader learns that no more comes (and whether the body was whole is for the
// caller to learn from the Response).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The final reply's head has arrived with this status: whether its body comes to take() (true)
  // or is kept in Response::body as for any request (false). Asked once, before the first byte.
  virtual bool wants(int status) = 0;
  enum class Take {
    Taken,  // the bytes are the reader's
    Wait,   // not taken: the transfer pauses until the function given to set_resume is called,
            // and the same bytes come again
    Stop,   // not taken, and nothing more is wanted: the transfer ends there, and the reply
            // counts as whole (status and headers as received, no error)
  };
  // The next bytes of the decoded body.
  virtual Take take(std::string_view bytes) = 0;
  // Called once, on the network thread, before wants(). The function may be called from any
  // thread, more often than needed; it does nothing once the transfer is over.
  virtual void set_resume(std::function<void()> resume) { (void)resume; }
};

// A header that belongs to one origin (a session cookie belongs to the service that set it).
struct OriginHeader {
  std::string origin;  // as net::web_origin spells it: "https://host:443"
  Header header;
};

struct Request {
  Method method = Method::Get;
  std::string url;              // http or https only
  std::vector<Header> headers;  // sent as given, after the client's own; an empty value is sent empty
  // Sent, after `headers`, on each step of the request (its own URL and the redirects it follows)
  // whose URL has that origin, and on no other: not to a front that redirects there, not over
  // plain http to a host of an https origin.
  std::optional<OriginHeader> origin_header;
  // No body, a body held whole (e.g. JSON text), or a streamed body. Only POST and PUT take one;
  // POST and PUT without one send "Content-Length: 0". No Content-Type is sent unless given here.
  std::variant<std::monostate, std::string, std::unique_ptr<BodyStream>> body;
  // The body's length for a streamed body, sent as Content-Length (once, also when the caller's
  // headers name it). Required with a stream; ignored for a body held whole.
  std::optional<std::uint64_t> content_length;
  // Where the final reply's body goes when the reader wants it (see BodyReader); none: it is kept
  // in Response::body.
  std::unique_ptr<BodyReader> reader;
};

// The outcome of a send that was not cancelled (a cancelled send completes with operation_aborted
// and an empty Response). Exactly one of three cases:
//  - error empty: a final reply arrived whole. status is its status (whatever it is, 4xx and 5xx
//    included; never 1xx or a followed redirect; a redirect that is not followed, to another
//    scheme than http or https or where the client's Redirects say no, is a final reply), headers
//    and body are complete (or cut, see body_cut).
//  - error set, status 0: no final reply arrived. The request could not be formed (empty or
//    malformed URL, a scheme other than http/https, a header name or value a header cannot hold,
//    a GET/HEAD with a body, a stream without a length), or the exchange failed before the final
//    reply's head: no connection, TLS or proxy failure, time-out, more than 10 redirects, a
//    redirect that needs a streamed body sent again. headers and body are empty.
//  - error set, status not 0: the final reply's head arrived whole but its body could not be read
//    (connection dropped, time-out, damaged gzip data, a body longer than the client keeps under
//    OverLimit::Fail). status and headers are the reply's; body holds what arrived and is
//    incomplete.
// error describes the failure for a person, in Spanish, briefly (libcurl's own descriptions are
// English and technical).
struct Response {
  // Status of the final reply; 0 when none arrived.
  int status = 0;
  // Where the final reply came from, or the last step went: the request's URL, or the one its
  // redirects led to.
  std::string url;
  // Headers of the final reply, in the order received, each Set-Cookie its own entry; names and
  // values byte for byte as received, without the line end and the blanks around the value (which
  // are no part of it), a value folded over several lines joined by one blank.
  std::vector<Header> headers;
  // The whole body, decoded from gzip when it came so.
  std::string body;
  // Under OverLimit::KeepStart: the body was longer than the client keeps, and `body` is its start.
  bool body_cut = false;
  std::optional<std::string> error;
  // With error set: the failure was the network's, not the reply's or the request's: no connection
  // could be made (refused, host or proxy not resolved, unreachable), the connection was lost
  // (reset, closed before a reply), or nothing came in time. False for a request that cannot be
  // formed, a TLS or certificate failure, a reply that cannot be decoded or is longer than the
  // client keeps, and a body stream that failed.
  bool unreachable = false;

  // The value of the first header with that name (compared without regard to letter case).
  const std::string* header(std::string_view name) const;
};

}  // namespace mavrel::net
