// The queue worker: decides the storage route once per process, then runs the queued items in
// queue order, at most MAX_ITEM_TASKS at a time, and ends when nothing is queued or running.
#include "uploader/transfer.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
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

RouteChoice choose_route(double direct_ms, double accel_ms) {
  RouteChoice c;
  c.accelerate = direct_ms > ACCEL_MIN_DIRECT_MS && accel_ms < ACCEL_RATIO * direct_ms;
  c.route = c.accelerate ? "Ruta acelerada (" + whole_ms(accel_ms) + " ms)" : "Ruta directa (" + whole_ms(direct_ms) + " ms)";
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

rt::Task<void> probe_route(Uploader& up) {
  const std::string bucket = up.bucket();
  std::unique_ptr<net::Client> client;
  if (!bucket.empty()) {
    try {
      net::ClientOptions options;
      options.total_timeout = PROBE_TIMEOUT;
      client = std::make_unique<net::Client>(options);
    } catch (const std::exception&) {
      // Without a client to time the endpoints the direct route stands, with no route text.
    }
  }
  if (!client) {
    up.set_route(false, std::nullopt);
    co_return;
  }

  const auto& config = up.config();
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
  up.set_route(choice.accelerate, std::move(choice.route));
}

rt::Task<void> item_task(std::shared_ptr<Uploader> self, std::string id) { co_await upload_item(*self, std::move(id)); }

rt::Task<void> run_worker(std::shared_ptr<Uploader> self) {
  if (!self->route_decided()) co_await probe_route(*self);

  rt::TaskSet<Unit> tasks;
  for (;;) {
    if (tasks.size() >= MAX_ITEM_TASKS) {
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
      tasks.spawn(self->config().executor, as_unit(item_task(self, *next.id)));
      continue;
    }
    try {
      (void)co_await tasks.join_next();
    } catch (...) {
    }
  }

  co_await self->api()->upload_done();
  self->save_queue();
}

}  // namespace mavrel::uploader
