// The PUT of one body to a presigned object-storage URL: streamed in 1 MiB frames whose hand-over
// drives the item's progress and the process-wide speed, raced against the item's token, and
// retried with doubling waits.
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
using PutResult = Result<std::string, UploadError>;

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

ProgressBody::ProgressBody(SharedBytes body, rt::Channel<std::uint64_t>::Sender progress)
    : progress_(std::move(progress)),
      body_(std::move(body)),
      frames_left_((body_->size() + FRAME_SIZE - 1) / FRAME_SIZE) {}

std::span<const std::uint8_t> ProgressBody::pull() {
  if (frames_left_ == 0) return {};
  const std::size_t offset = next_;
  next_ += FRAME_SIZE;
  --frames_left_;
  const std::size_t end = std::min(offset + FRAME_SIZE, body_->size());
  // Dropped silently once the attempt has stopped listening.
  progress_.send(end - offset);
  return {body_->data() + offset, end - offset};
}

void record_progress(UploaderState& st, const std::string& item_id, std::uint32_t part_number, std::uint64_t frame,
                     std::uint64_t body_length, std::chrono::steady_clock::time_point now) {
  auto& part = st.part_progress[{item_id, part_number}];
  part = std::min(part + frame, body_length);
  st.sent_bytes += frame;
  st.speed_samples.emplace_back(now, st.sent_bytes);
  // A sample from after `now` counts as 0 s old; the one just added always stays.
  auto age = [&](std::chrono::steady_clock::time_point t) {
    return t > now ? std::chrono::steady_clock::duration::zero() : now - t;
  };
  while (st.speed_samples.size() > 1 && age(st.speed_samples.front().first) > SPEED_WINDOW)
    st.speed_samples.pop_front();
  const auto span = age(st.speed_samples.front().first);
  if (span > SPEED_MIN_SPAN) {
    const double seconds = std::chrono::duration<double>(span).count();
    st.speed = static_cast<double>(st.sent_bytes - st.speed_samples.front().second) / seconds;
  }
}

std::string reply_etag(const net::Response& r) {
  const std::string* v = r.header("etag");
  if (!v || !ascii::visible_text(*v)) return {};
  return *v;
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
rt::Task<void> account_frames(Uploader* self, std::mutex* mutex, UploaderState* state,
                              rt::Channel<std::uint64_t>::Receiver* rx, std::string item_id,
                              std::uint32_t part_number, std::uint64_t body_length, std::uint64_t part_size) {
  for (;;) {
    auto n = co_await rx->receive();
    if (!n) break;
    {
      std::lock_guard g(*mutex);
      record_progress(*state, item_id, part_number, *n, body_length, std::chrono::steady_clock::now());
    }
    self->set_progress(item_id, part_size);
  }
  const rt::CancellationToken never;
  co_await never.cancelled();
}

}  // namespace

rt::Task<Result<std::string, UploadError>> Uploader::put_with_retry(std::string url, SharedBytes body,
                                                                    std::string content_type, std::string item_id,
                                                                    rt::CancellationToken token,
                                                                    std::uint32_t part_number) {
  // One attempt. It writes its outcome into `out`, which outlives it: the race below waits for
  // the attempt to end, also when the token wins.
  auto attempt = [](Uploader* self, const std::string* url, SharedBytes body, const std::string* content_type,
                    const std::string* item_id, std::uint32_t part_number,
                    std::optional<PutResult>* out) -> rt::Task<void> {
    {
      std::lock_guard g(self->mutex_);
      self->state_.part_progress[{*item_id, part_number}] = 0;
    }
    const auto item = self->get_item(*item_id);
    const std::uint64_t part_size = item ? item->part_size : 0;

    auto [tx, rx] = rt::Channel<std::uint64_t>::make();
    net::Request req;
    req.method = net::Method::Put;
    req.url = *url;
    req.content_length = body->size();
    if (!content_type->empty()) {
      if (!valid_header_value(*content_type)) {
        out->emplace(err(network_error("invalid value for header Content-Type")));
        co_return;
      }
      req.headers.push_back({"Content-Type", *content_type});
    }
    const std::uint64_t body_length = body->size();
    req.body = std::make_unique<ProgressBody>(std::move(body), std::move(tx));

    // The attempt runs on the strand of its race against the token (rt::until_cancelled), and so
    // do the send and the accounting, launched from here: the group may cancel either safely.
    auto ex = co_await asio::this_coro::executor;
    auto send = self->put_client_->send(std::move(req));
    auto accounting = account_frames(self, &self->mutex_, &self->state_, &rx, *item_id, part_number,
                                     body_length, part_size);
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
    if (auto n = rx.try_receive()) {
      {
        std::lock_guard g(self->mutex_);
        const auto now = std::chrono::steady_clock::now();
        for (; n; n = rx.try_receive()) record_progress(self->state_, *item_id, part_number, *n, body_length, now);
      }
      self->set_progress(*item_id, part_size);
    }
    if (send_error) {
      if (is_aborted(send_error)) {
        out->emplace(err(UploadError{UploadError::Cancelled{}}));
      } else {
        out->emplace(err(network_error(describe(send_error))));
      }
      co_return;
    }
    if (response.status == 0) {
      out->emplace(err(network_error(response.error.value_or("no reply"))));
      co_return;
    }
    if (response.status >= 200 && response.status <= 299) {
      out->emplace(reply_etag(response));
      co_return;
    }
    const std::string text = response.error ? std::string() : utf8::cut(response.body, 200);
    out->emplace(err(UploadError{UploadError::Http{static_cast<std::uint16_t>(response.status), text}}));
  };

  int failures = 0;
  for (;;) {
    std::optional<PutResult> outcome;
    auto one = attempt(this, &url, body, &content_type, &item_id, part_number, &outcome);
    auto raced = rt::until_cancelled(token, std::move(one));
    const bool ended = co_await std::move(raced);
    if (!ended || !outcome) co_return err(UploadError{UploadError::Cancelled{}});
    if (outcome->ok()) co_return std::move(outcome->value());
    UploadError failure = std::move(outcome->error());
    if (failure.is_cancelled()) co_return err(std::move(failure));
    ++failures;
    if (token.is_cancelled()) co_return err(std::move(failure));
    const auto item = get_item(item_id);
    if (!item || item->status == ItemStatus::Cancelled) co_return err(std::move(failure));
    if (failures >= PUT_ATTEMPTS) co_return err(std::move(failure));
    // Not raced against the token: a cancellation meanwhile ends the next attempt at its start.
    co_await rt::sleep_for(config_.retry_base * (1 << failures));
  }
}

}  // namespace mavrel::uploader
