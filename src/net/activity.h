#pragma once
// Whether the peers of some HTTP clients still answer: since when nothing has moved while a
// request waited on them. Clients made with the same Activity (ClientOptions::activity) count
// together, on their network threads; anyone may read it. A request that ends without an answer
// (no connection, a time-out) leaves the silence standing until the next one gets its answer, so
// that the waits between attempts count too.
#include <atomic>
#include <chrono>
#include <optional>

namespace mavrel::net {

class Activity {
 public:
  using Clock = std::chrono::steady_clock;

  // Since when nothing has moved either way while a request was under way, or since the first of
  // them started after a quiet time; none while no request is under way and the last one ended
  // with an answer (or was stopped by its caller).
  std::optional<Clock::time_point> silent_since() const {
    if (in_flight_.load(std::memory_order_acquire) == 0 && !unanswered_.load(std::memory_order_acquire))
      return std::nullopt;
    return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed)));
  }

  // ---- The clients' side, from their transfers.
  // A request is under way. The first after a quiet time starts the count; one after a request that
  // got no answer goes on with it.
  void started() {
    if (in_flight_.fetch_add(1, std::memory_order_acq_rel) == 0 && !unanswered_.load(std::memory_order_acquire))
      moved();
  }
  // Bytes went out or came in.
  void moved() { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  // A request is over; `answered` unless it failed for want of an answer.
  void ended(bool answered) {
    unanswered_.store(!answered, std::memory_order_release);
    in_flight_.fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  std::atomic<int> in_flight_{0};
  std::atomic<Clock::rep> last_{0};
  std::atomic<bool> unanswered_{false};
};

}  // namespace mavrel::net
