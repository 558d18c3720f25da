// The PUT of one file range to a presigned object-storage URL: streamed in 1 MiB frames (read and
// hashed while they are sent) whose hand-over drives the item's progress and the process-wide
// speed, stopped at once by the item's token, and retried with doubling waits.
#include "common/ascii.h"
#include "common/utf8.h"
#include "uploader/texts.h"
#include "uploader/transfer.h"

#include <boost/asio/error.hpp>

#include <utility>
#include <variant>

namespace mavrel::uploader {
namespace {

namespace asio = rt::asio;
using PutResult = Result<PutReply, UploadError>;

UploadError network_error(std::string_view description, bool unreachable = false) {
  return UploadError{UploadError::Network{utf8::cut(description, 80), unreachable}};
}

}  // namespace

std::string reply_etag(const net::Response& r) {
  const std::string* v = r.header("etag");
  if (!v) return {};
  std::string_view etag = *v;
  // Blanks around a header's value are not part of it.
  while (!etag.empty() && (etag.front() == ' ' || etag.front() == '\t')) etag.remove_prefix(1);
  while (!etag.empty() && (etag.back() == ' ' || etag.back() == '\t')) etag.remove_suffix(1);
  if (!ascii::visible_text(etag)) return {};
  return std::string(etag);
}

bool etag_matches(std::string_view etag, std::string_view digest) {
  while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
  while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
  // Hexadecimal digits in either case are the same digest.
  return ascii::iequal(etag, digest);
}

namespace {

// What reaches an attempt, in order: the length of each frame handed to the client, then the end
// of the exchange.
struct SendEnd {
  boost::system::error_code ec;
  net::Response response;
};
using AttemptEvent = std::variant<std::uint64_t, SendEnd>;

// One attempt through `client`, its body hashed on `hasher`: the exchange, the accounting of every
// frame handed to the client, and the check that the body was read whole. A token that fires
// stops the transfer at once (the attempt then ends cancelled); one that has fired before the
// start ends it before anything is sent. The request outlives the attempt, which takes its range
// read ahead, if any.
rt::Task<PutResult> attempt(EngineState& state, PutRequest& put, net::Client& client, rt::Executor hasher) {
  const rt::CancellationToken& token = put.token;
  if (token.is_cancelled()) co_return err(UploadError{UploadError::Cancelled{}});
  state.attempt_started(put.item_id, put.part_number);

  net::Request req;
  req.method = net::Method::Put;
  req.url = put.url;
  req.content_length = put.body.length;
  if (!put.content_type.empty()) {
    if (!valid_header_value(put.content_type))
      co_return err(network_error(BAD_CONTENT_TYPE_TEXT));
    req.headers.push_back({"Content-Type", put.content_type});
  }

  // Frames and the end arrive on one channel, so the attempt wakes once per frame and once for
  // the reply. The last frame does not wake it: the end, which always follows, brings it along.
  auto [tx, rx] = rt::Channel<AttemptEvent>::make();
  FrameHook on_frame = [frames = tx](std::uint64_t n, bool last) {
    if (last) {
      frames.send_silently(AttemptEvent(n));
    } else {
      frames.send(AttemptEvent(n));
    }
  };
  auto [stream, digest] = ProgressBody::start(put.body, std::exchange(put.first_read, std::nullopt),
                                              state.config().blocking_executor, std::move(hasher),
                                              std::move(on_frame));
  req.body = std::move(stream);
  const net::SendHandle transfer = client.start_send(
      std::move(req), [end = std::move(tx)](boost::system::error_code ec, net::Response r) {
        end.send(AttemptEvent(SendEnd{ec, std::move(r)}));
      });
  std::optional<SendEnd> end;
  {
    const auto stop = token.on_cancel([transfer] { transfer.cancel(); });
    for (;;) {
      auto event = co_await rx.receive();
      if (!event) break;  // the client let go of the exchange without an end: cannot happen, but not a hang
      if (const auto* n = std::get_if<std::uint64_t>(&*event)) {
        state.frame_sent(SentFrame{put.item_id, put.part_number, *n, put.body.length});
        continue;
      }
      end.emplace(std::move(std::get<SendEnd>(*event)));
      break;
    }
  }
  if (token.is_cancelled() || (end && end->ec == asio::error::operation_aborted))
    co_return err(UploadError{UploadError::Cancelled{}});
  if (!end) co_return err(network_error(ENDED_WITHOUT_REPLY_TEXT));
  if (end->ec) co_return err(network_error(end->ec.message()));
  net::Response& response = end->response;
  // A body that could not be read stopped the request: the file's fault, not the network's.
  if (auto read_error = digest.read_error()) co_return err(std::move(*read_error));
  if (response.status == 0)
    co_return err(network_error(response.error.value_or(NO_REPLY_TEXT), response.unreachable));
  if (response.status >= 200 && response.status <= 299) {
    // The store has the whole body, so every frame was read; the last ones may still be hashing.
    auto sent = co_await digest.wait();
    if (token.is_cancelled()) co_return err(UploadError{UploadError::Cancelled{}});
    if (!sent) {
      if (auto read_error = digest.read_error()) co_return err(std::move(*read_error));
      co_return err(network_error(REPLIED_BEFORE_SENT_TEXT));
    }
    co_return PutReply{reply_etag(response), std::move(*sent)};
  }
  const std::string text = response.error ? std::string() : utf8::cut(response.body, 200);
  co_return err(UploadError{UploadError::Http{static_cast<std::uint16_t>(response.status), text}});
}

// One attempt where its body goes. A body of more than a frame is sent from one lane (its
// transfer and its progress on that lane's thread) and hashed on another, so that the two go on
// at once, as they do on two threads for every body in flight while there are lanes to spare, and
// side by side with the other bodies' when there are not. Both lanes are held for the attempt
// alone. A smaller body (a small file's, read and hashed whole when its file was opened, for its
// first attempt) goes through the client of the tasks and is hashed on the workers.
rt::Task<PutResult> attempt_on_lanes(EngineState& state, PutRequest& put) {
  const LaneTurn sender = put.body.length > FRAME_SIZE ? state.take_lane() : LaneTurn{};
  if (!sender) {
    auto one = attempt(state, put, state.put_client(), state.config().executor);
    co_return co_await std::move(one);
  }
  const LaneTurn hasher = state.take_hasher(*sender.get());
  auto one = rt::run_on(sender->executor, attempt(state, put, *sender->client, hasher->executor));
  co_return co_await std::move(one);
}

}  // namespace

rt::Task<Result<PutReply, UploadError>> put_with_retry(EngineState& state, PutRequest put) {
  // A URL that no attempt could ever reach (another scheme than http or https, or one that cannot
  // be taken apart) is a fault of the service's answer, not of the network: it fails at once.
  if (!net::web_origin(put.url))
    co_return err(UploadError{UploadError::Api{api::ApiError{api::ApiError::UnexpectedResponse{}}}});
  int failures = 0;
  for (;;) {
    // The range read ahead serves the first attempt only; a retry reads the file afresh.
    auto one = attempt_on_lanes(state, put);
    PutResult outcome = co_await std::move(one);
    if (outcome.ok()) co_return std::move(outcome.value());
    UploadError failure = std::move(outcome.error());
    if (failure.is_cancelled()) co_return err(std::move(failure));
    // The file changed or cannot be read: sending it again would not mend that.
    if (std::holds_alternative<UploadError::Read>(failure.kind)) co_return err(std::move(failure));
    ++failures;
    if (put.token.is_cancelled()) co_return err(std::move(failure));
    if (state.cancelled_or_gone(put.item_id)) co_return err(std::move(failure));
    if (failures >= PUT_ATTEMPTS) co_return err(std::move(failure));
    // Not raced against the token: a cancellation meanwhile ends the next attempt at its start.
    co_await rt::sleep_for(state.config().retry_base * (1 << failures));
  }
}

}  // namespace mavrel::uploader
