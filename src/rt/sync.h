#pragma once
// Asynchronous synchronisation: a counting semaphore, a mutex, an unbounded channel and a task set.
// The waiters are parked in Asio's concurrent channels, which hand permits and wake-ups on in
// order and support per-operation cancellation: a waiter cancelled while parked leaves the queue
// and completes with operation_aborted. Completions are posted to each waiter's own executor,
// never run inside the call that caused them, so no lock of ours is held while a waiter runs.
//
// The Asio channels live in sync.cpp, behind the classes below.
#include "rt/runtime.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace mavrel::rt {

class Semaphore;

// One permit of a semaphore, given back when destroyed.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      release();
      sem_ = std::exchange(o.sem_, nullptr);
    }
    return *this;
  }
  ~Permit() { release(); }
  void release();
  explicit operator bool() const { return sem_ != nullptr; }

 private:
  friend class Semaphore;
  explicit Permit(std::shared_ptr<Semaphore> s) : sem_(std::move(s)) {}
  std::shared_ptr<Semaphore> sem_;
};

// An asynchronous counting semaphore, handed out first come, first served. Make it with
// std::make_shared: permits keep it alive. A permit is one message in a channel whose buffer holds
// as many as there are permits: taking one sends, giving one back receives, and a full buffer
// parks the next taker until a permit comes back.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  explicit Semaphore(std::size_t permits);
  ~Semaphore();

  // Waits for a permit. A cancellation of the waiting task ends the wait with operation_aborted;
  // the queue moves on without it.
  Task<Permit> acquire();
  std::optional<Permit> try_acquire();
  // Permits that nobody holds.
  std::size_t available() const { return free_.load(std::memory_order_relaxed); }

 private:
  friend class Permit;
  void release();

  struct Permits;
  std::unique_ptr<Permits> permits_;
  std::atomic<std::size_t> free_;
};

// An asynchronous mutex: lock() gives a guard that unlocks when destroyed.
class AsyncMutex {
 public:
  AsyncMutex() : sem_(std::make_shared<Semaphore>(1)) {}
  Task<Permit> lock() { return sem_->acquire(); }
  std::optional<Permit> try_lock() { return sem_->try_acquire(); }

 private:
  std::shared_ptr<Semaphore> sem_;
};

namespace detail {

// What a channel keeps besides its values: the count of senders, whether it is closed, and the
// receiver's parking place. Its mutex also guards the values of the Channel that derives from it.
class ChannelCore {
 public:
  ChannelCore();
  virtual ~ChannelCore();
  ChannelCore(const ChannelCore&) = delete;
  ChannelCore& operator=(const ChannelCore&) = delete;

  std::mutex m;
  std::size_t senders = 0;
  bool closed = false;  // no sender is left, or close() was called
  bool receiver_gone = false;

  // Under m: wakes the receiver when it is parked (and does nothing when it is not).
  void wake_locked();
  // Closes the channel for the receiver, once.
  void close();
  // Completes when a value or the end may be there: at once when one is. A cancellation of the
  // waiting task ends the wait with operation_aborted.
  Task<void> park();

 protected:
  // Under m: a value is waiting.
  virtual bool has_values() const = 0;

 private:
  template <class Token>
  auto async_park(Token&& token);
  struct Wake;
  std::unique_ptr<Wake> wake_;
};

}  // namespace detail

// An unbounded multi-producer, single-consumer channel. Sending never waits. The channel closes
// for the receiver when every Sender is gone (or close() is called) and what was sent before has
// been received; a send after that, or after the Receiver is gone, is dropped and reports false.
//
// The values wait in a queue of ours; a parked receiver waits on an unbuffered Asio channel that
// each send pokes. (A buffered Asio channel is no place for them in Boost 1.81: after a parked
// receive is cancelled, its try_send fails until the next receive,
// https://github.com/chriskohlhoff/asio/issues/1241.) The receiver parks under the queue's lock,
// so a send either finds it parked or leaves its value where the receiver looks first.
template <class T>
class Channel {
  struct State final : detail::ChannelCore {
    std::deque<T> values;
    bool has_values() const override { return !values.empty(); }
  };

 public:
  class Sender {
   public:
    Sender(const Sender& o) : s_(o.s_) { add(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { drop(); }

    bool send(T v) const {
      std::lock_guard g(s_->m);
      if (s_->closed || s_->receiver_gone) return false;
      s_->values.push_back(std::move(v));
      s_->wake_locked();  // does nothing when nobody is parked: fine
      return true;
    }
    // Sends without waking a parked receiver: the value waits for the next send or for the close,
    // which wake it, and is received first. Only for a value that is sure to be followed by one.
    bool send_silently(T v) const {
      std::lock_guard g(s_->m);
      if (s_->closed || s_->receiver_gone) return false;
      s_->values.push_back(std::move(v));
      return true;
    }
    void close() const { s_->close(); }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { add(); }
    void add() {
      if (!s_) return;
      std::lock_guard g(s_->m);
      ++s_->senders;
    }
    void drop() {
      if (!s_) return;
      bool last;
      {
        std::lock_guard g(s_->m);
        last = --s_->senders == 0;
      }
      if (last) s_->close();
      s_.reset();
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (!s_) return;
      std::lock_guard g(s_->m);
      s_->receiver_gone = true;
      s_->values.clear();
    }

    // The next value, or nothing once the channel is closed and drained. A cancellation of the
    // waiting task ends the wait with operation_aborted, and no value is taken.
    Task<std::optional<T>> receive() {
      for (;;) {
        if (auto v = try_receive()) co_return v;
        {
          std::lock_guard g(s_->m);
          if (s_->closed && s_->values.empty()) co_return std::nullopt;
        }
        co_await s_->park();
      }
    }

    // The next value if one is there now.
    std::optional<T> try_receive() {
      std::lock_guard g(s_->m);
      if (s_->values.empty()) return std::nullopt;
      T v = std::move(s_->values.front());
      s_->values.pop_front();
      return v;
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

// A set of tasks whose ends are awaited one at a time, in the order they end.
// T must not be void (use Unit). A task's exception is rethrown by the join_next that meets it.
template <class T>
class TaskSet {
  using Outcome = std::variant<T, std::exception_ptr>;

 public:
  TaskSet() {
    auto [tx, rx] = Channel<Outcome>::make();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }

  void spawn(Executor ex, Task<T> task) {
    ++pending_;
    detail::spawn_detached(ex, run(*tx_, std::move(task)));
  }

  std::size_t size() const { return pending_; }
  bool empty() const { return pending_ == 0; }

  // Waits for the next task to end; nothing when no task is left.
  Task<std::optional<T>> join_next() {
    if (pending_ == 0) co_return std::nullopt;
    auto o = co_await rx_->receive();
    --pending_;
    if (!o) co_return std::nullopt;
    if (o->index() == 1) std::rethrow_exception(std::get<1>(*o));
    co_return std::optional<T>(std::move(std::get<0>(*o)));
  }

 private:
  static Task<void> run(typename Channel<Outcome>::Sender tx, Task<T> t) {
    Outcome o;
    try {
      o.template emplace<0>(co_await std::move(t));
    } catch (...) {
      o.template emplace<1>(std::current_exception());
    }
    tx.send(std::move(o));
  }

  std::optional<typename Channel<Outcome>::Sender> tx_;
  std::optional<typename Channel<Outcome>::Receiver> rx_;
  std::size_t pending_ = 0;
};

}  // namespace mavrel::rt
