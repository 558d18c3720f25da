// The PUT of one file range to a presigned object-storage URL: streamed in 1 MiB frames (read and
// hashed while they are sent) whose hand-over drives the item's progress and the process-wide
// speed, raced against the item's token, and retried with doubling waits.
#include "common/ascii.h"
#include "common/utf8.h"
#include "uploader/transfer.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <exception>

namespace mavrel::uploader {
namespace {

namespace asio = rt::asio;
using PutResult = Result<PutReply, UploadError>;

UploadError network_error(std::string_view description) {
  return UploadError{UploadError::Network{utf8::cut(description, 80)}};
}

bool is_aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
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
  return etag == digest;
}

namespace {

// Takes frame lengths off the channel and accounts for each, in order. Once the body has been
// handed over whole (the channel is closed and empty) it only waits, so that the reply decides
// when the attempt's race ends. The receiver belongs to the attempt, which takes off what the
// reply left on the channel.
rt::Task<void> account_frames(Uploader* self, rt::Channel<std::uint64_t>::Receiver* rx, std::string item_id,
                              std::uint32_t part_number, std::uint64_t body_length) {
  for (;;) {
    auto n = co_await rx->receive();
    if (!n) break;
    self->frame_sent(item_id, part_number, *n, body_length);
  }
  const rt::CancellationToken never;
  co_await never.cancelled();
}

}  // namespace

rt::Task<Result<PutReply, UploadError>> put_with_retry(Uploader& up, std::string url, FileRange body,
                                                       std::string content_type, std::string item_id,
                                                       rt::CancellationToken token, std::uint32_t part_number) {
  // One attempt. It writes its outcome into `out`, which outlives it: the race below waits for
  // the attempt to end, also when the token wins.
  auto attempt = [](Uploader* self, const std::string* url, const FileRange* range, const std::string* content_type,
                    const std::string* item_id, std::uint32_t part_number,
                    std::optional<PutResult>* out) -> rt::Task<void> {
    self->attempt_started(*item_id, part_number);

    net::Request req;
    req.method = net::Method::Put;
    req.url = *url;
    req.content_length = range->length;
    if (!content_type->empty()) {
      if (!valid_header_value(*content_type)) {
        out->emplace(err(network_error("invalid value for header Content-Type")));
        co_return;
      }
      req.headers.push_back({"Content-Type", *content_type});
    }
    auto [tx, rx] = rt::Channel<std::uint64_t>::make();
    auto [stream, digest] =
        ProgressBody::start(*range, self->config().blocking_executor, self->config().executor, std::move(tx));
    req.body = std::move(stream);

    // The attempt runs on the strand of its race against the token (rt::until_cancelled), and so
    // do the send and the accounting, launched from here: the group may cancel either safely.
    auto ex = co_await asio::this_coro::executor;
    auto send = self->put_client().send(std::move(req));
    auto accounting = account_frames(self, &rx, *item_id, part_number, range->length);
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(send), asio::deferred),
                                                         asio::co_spawn(ex, std::move(accounting), asio::deferred));
    auto [order, send_error, response, progress_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)progress_error;
    if (order[0] != 0) {
      // Accounting cannot end by itself; only a cancellation of the whole attempt gets here.
      out->emplace(err(UploadError{UploadError::Cancelled{}}));
      co_return;
    }
    // The reply may end the race before every frame handed to the client was taken off the
    // channel; those count as sent all the same.
    for (auto n = rx.try_receive(); n; n = rx.try_receive()) self->frame_sent(*item_id, part_number, *n, range->length);
    if (send_error) {
      if (is_aborted(send_error)) {
        out->emplace(err(UploadError{UploadError::Cancelled{}}));
      } else {
        out->emplace(err(network_error(describe(send_error))));
      }
      co_return;
    }
    // A body that could not be read stopped the request: the file's fault, not the network's.
    if (auto read_error = digest.read_error()) {
      out->emplace(err(std::move(*read_error)));
      co_return;
    }
    if (response.status == 0) {
      out->emplace(err(network_error(response.error.value_or("no reply"))));
      co_return;
    }
    if (response.status >= 200 && response.status <= 299) {
      // The store has the whole body, so every frame was read; the last ones may still be hashing.
      auto sent = co_await digest.wait();
      if (!sent) {
        if (auto read_error = digest.read_error()) {
          out->emplace(err(std::move(*read_error)));
        } else {
          out->emplace(err(network_error("the reply came before the whole body was sent")));
        }
        co_return;
      }
      out->emplace(PutReply{reply_etag(response), std::move(*sent)});
      co_return;
    }
    const std::string text = response.error ? std::string() : utf8::cut(response.body, 200);
    out->emplace(err(UploadError{UploadError::Http{static_cast<std::uint16_t>(response.status), text}}));
  };

  int failures = 0;
  for (;;) {
    std::optional<PutResult> outcome;
    auto one = attempt(&up, &url, &body, &content_type, &item_id, part_number, &outcome);
    auto raced = rt::until_cancelled(token, std::move(one));
    const bool ended = co_await std::move(raced);
    if (!ended || !outcome) co_return err(UploadError{UploadError::Cancelled{}});
    if (outcome->ok()) co_return std::move(outcome->value());
    UploadError failure = std::move(outcome->error());
    if (failure.is_cancelled()) co_return err(std::move(failure));
    // The file changed or cannot be read: sending it again would not mend that.
    if (std::holds_alternative<UploadError::Read>(failure.kind)) co_return err(std::move(failure));
    ++failures;
    if (token.is_cancelled()) co_return err(std::move(failure));
    if (up.cancelled_or_gone(item_id)) co_return err(std::move(failure));
    if (failures >= PUT_ATTEMPTS) co_return err(std::move(failure));
    // Not raced against the token: a cancellation meanwhile ends the next attempt at its start.
    co_await rt::sleep_for(up.config().retry_base * (1 << failures));
  }
}

}  // namespace mavrel::uploader
