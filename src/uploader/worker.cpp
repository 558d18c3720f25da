// The queue worker: decides the storage route once per process, then runs the queued items in
// queue order, at most MAX_ITEM_TASKS at a time, and ends when nothing is queued or running.
#include "api/api_client.h"
#include "common/utf8.h"
#include "uploader/texts.h"
#include "uploader/transfer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace mavrel::uploader {
namespace {

namespace asio = rt::asio;

std::string whole_ms(double ms) {
  if (!std::isfinite(ms) || ms < 0) return "0";
  return std::to_string(static_cast<std::uint64_t>(ms));
}

rt::Task<Unit> as_unit(rt::Task<void> t) {
  co_await std::move(t);
  co_return Unit{};
}

}  // namespace

bool valid_bucket_name(std::string_view name) {
  if (name.size() < 3 || name.size() > 63) return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front()) || !alnum(name.back())) return false;
  bool only_digits_and_dots = true;
  int dots = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!alnum(c) && c != '.' && c != '-') return false;
    if (c == '.' && name[i + 1] == '.') return false;  // the last character is not a dot
    if (c == '.') ++dots;
    if (!(c == '.' || (c >= '0' && c <= '9'))) only_digits_and_dots = false;
  }
  return !(only_digits_and_dots && dots == 3);  // an IPv4 address such as 192.168.5.4
}

RouteChoice choose_route(double direct_ms, double accel_ms) {
  RouteChoice c;
  c.accelerate = direct_ms > ACCEL_MIN_DIRECT_MS && accel_ms < ACCEL_RATIO * direct_ms;
  c.route = c.accelerate ? accelerated_route_text(whole_ms(accel_ms)) : direct_route_text(whole_ms(direct_ms));
  return c;
}

rt::Task<double> probe_latency(net::Client& client, std::string host, std::string scheme) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < PROBE_TRIES; ++i) {
    const auto start = std::chrono::steady_clock::now();
    net::Request req;
    req.method = net::Method::Head;
    req.url = scheme + "://" + host + "/";
    try {
      // Whatever the outcome, a reply of any status or a failure, only its time counts.
      (void)co_await client.send(std::move(req));
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
    const double ms = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1000.0;
    best = std::min(best, ms);
  }
  co_return best;
}

rt::Task<void> probe_route(EngineState& state) {
  const std::string bucket = state.bucket();
  std::unique_ptr<net::Client> client;
  // A name that is not a bucket's (the service's answer is not trusted to be one) would put
  // other text into the probe's host names: it is probed no more than a missing one.
  if (valid_bucket_name(bucket)) {
    try {
      net::ClientOptions options;
      options.total_timeout = PROBE_TIMEOUT;
      options.thread_name = "net-probe";
      client = std::make_unique<net::Client>(options);
    } catch (const std::exception&) {
      // Without a client to time the endpoints the direct route stands, with no route text.
    }
  }
  if (!client) {
    state.set_route(false, std::nullopt);
    co_return;
  }

  const auto& config = state.config();
  auto ex = co_await asio::this_coro::executor;
  auto [order, direct_error, direct_ms, accel_error, accel_ms] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, probe_latency(*client, bucket + "." + config.direct_domain, config.probe_scheme),
                         asio::deferred),
          asio::co_spawn(ex, probe_latency(*client, bucket + "." + config.accel_domain, config.probe_scheme),
                         asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (direct_error) direct_ms = std::numeric_limits<double>::infinity();
  if (accel_error) accel_ms = std::numeric_limits<double>::infinity();
  RouteChoice choice = choose_route(direct_ms, accel_ms);
  state.set_route(choice.accelerate, std::move(choice.route));
}

rt::Task<void> item_task(std::shared_ptr<EngineState> self, std::string id, std::optional<EarlyOpen> early) {
  const rt::CancellationToken token = self->item_token(id);
  std::string failure;
  try {
    if (self->config().on_item_start) self->config().on_item_start(id);
    co_await upload_item(*self, id, token, std::move(early));
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  // An unexpected failure ends the item in error; the worker goes on with the others.
  const ItemOutcome outcome{ItemOutcome::Failed{*item_text(UploadError{UploadError::Internal{std::move(failure)}})}};
  self->finish_item(id, token, outcome);
  self->save_queue();
}

rt::Task<void> run_worker(std::shared_ptr<EngineState> self) {
  // Whatever way the task ends, those who wait for the workers hear of it.
  struct Exit {
    EngineState& state;
    ~Exit() { state.worker_exited(); }
  } on_exit{*self};

  if (!self->route_decided()) co_await probe_route(*self);

  rt::TaskSet<Unit> tasks;
  std::deque<EarlyOpen> early;  // the next items' files, opened while both slots are busy
  for (;;) {
    if (tasks.size() >= MAX_ITEM_TASKS) {
      if (early.empty()) early = open_early(*self);
      try {
        (void)co_await tasks.join_next();
      } catch (...) {
        // A task that stopped with an internal error frees its slot like any other.
      }
      continue;
    }
    const NextItem next = self->next_item(tasks.empty());
    if (next.ended) break;
    if (next.id) {
      std::optional<EarlyOpen> mine;
      const auto at = std::find_if(early.begin(), early.end(), [&](const EarlyOpen& e) { return e.id == *next.id; });
      if (at != early.end()) {
        // Those before it are not coming (cancelled or removed meanwhile): their files close.
        mine = std::move(*at);
        early.erase(early.begin(), at + 1);
      } else if (!early.empty() && !self->is_queued(early.front().id)) {
        // The item that starts has no open among them (its listing skips it, or it was queued
        // again): they stay while the first of them still waits for its turn.
        early.clear();
      }
      tasks.spawn(self->config().executor, as_unit(item_task(self, *next.id, std::move(mine))));
      continue;
    }
    try {
      (void)co_await tasks.join_next();
    } catch (...) {
    }
  }

  // After an expired session nothing more is sent; the service would refuse it anyway. A run that
  // stopped for a lost connection has not ended: the run that resumes it tells the service.
  if (self->gate() != UploadGate::SessionExpired && !self->connection_lost())
    co_await self->api()->upload_done();
  co_await self->save_queue_durably();
}

}  // namespace mavrel::uploader
