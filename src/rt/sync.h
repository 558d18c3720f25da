#pragma once
// Asynchronous synchronisation: a counting semaphore, a mutex, an unbounded channel and a task set.
// Waiters are woken on their own executors; no lock is held while a waiter runs.
#include "rt/runtime.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace mavrel::rt {

namespace detail {

// A list of parked completion handlers of signature void(error_code, Arg).
template <class Arg>
class WaitQueue {
 public:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(boost::system::error_code ec, Arg a) = 0;
  };
  using List = std::list<std::unique_ptr<Waiter>>;

  template <class Handler>
  struct Impl final : Waiter {
    explicit Impl(Handler h) : handler(std::move(h)), work(asio::get_associated_executor(handler)) {}
    void complete(boost::system::error_code ec, Arg a) override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), ec, a = std::move(a)]() mutable { std::move(h)(ec, std::move(a)); });
    }
    Handler handler;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
  };

  // Parks a handler; the caller holds `m`. Cancellation removes it and completes it with
  // operation_aborted, unless it was already taken off the list.
  template <class Handler>
  void park(std::mutex& m, std::shared_ptr<void> keep, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    list_.push_back(std::make_unique<Impl<Handler>>(std::move(handler)));
    auto it = std::prev(list_.end());
    auto* token = it->get();
    if (slot.is_connected()) {
      slot.assign([this, &m, keep, it, token, done = false](asio::cancellation_type) mutable {
        if (done) return;
        std::unique_ptr<Waiter> w;
        {
          std::lock_guard g(m);
          // Only if the waiter is still parked: it may have been handed a value already.
          bool parked = false;
          for (auto& p : list_) parked = parked || p.get() == token;
          if (!parked) return;
          w = std::move(*it);
          list_.erase(it);
          done = true;
        }
        w->complete(asio::error::operation_aborted, Arg{});
      });
    }
  }
  bool empty() const { return list_.empty(); }
  std::unique_ptr<Waiter> pop() {
    auto w = std::move(list_.front());
    list_.pop_front();
    return w;
  }
  List take_all() { return std::move(list_); }

 private:
  List list_;
};

}  // namespace detail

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
// std::make_shared: permits keep it alive.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  explicit Semaphore(std::size_t permits) : count_(permits) {}

  Task<Permit> acquire();
  std::optional<Permit> try_acquire() {
    std::lock_guard g(m_);
    if (count_ == 0) return std::nullopt;
    --count_;
    return Permit(shared_from_this());
  }
  std::size_t available() const {
    std::lock_guard g(m_);
    return count_;
  }

  // Completes once a permit has been taken for the caller; the caller gives it back with release().
  template <class Token>
  auto async_acquire(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, int)>(
        [self = shared_from_this()](auto handler) {
          std::unique_lock lk(self->m_);
          if (self->count_ > 0 && self->waiters_.empty()) {
            --self->count_;
            lk.unlock();
            typename detail::WaitQueue<int>::template Impl<decltype(handler)>(std::move(handler)).complete({}, 0);
            return;
          }
          self->waiters_.park(self->m_, self, std::move(handler));
        },
        token);
  }

  void release() {
    std::unique_ptr<detail::WaitQueue<int>::Waiter> w;
    {
      std::lock_guard g(m_);
      if (waiters_.empty()) {
        ++count_;
        return;
      }
      w = waiters_.pop();  // the permit passes straight to the next waiter
    }
    w->complete({}, 0);
  }

 private:
  mutable std::mutex m_;
  std::size_t count_;
  detail::WaitQueue<int> waiters_;
};

inline Task<Permit> Semaphore::acquire() {
  co_await async_acquire(asio::use_awaitable);
  co_return Permit(shared_from_this());
}

inline void Permit::release() {
  if (auto s = std::exchange(sem_, nullptr)) s->release();
}

// An asynchronous mutex: lock() gives a guard that unlocks when destroyed.
class AsyncMutex {
 public:
  AsyncMutex() : sem_(std::make_shared<Semaphore>(1)) {}
  Task<Permit> lock() { return sem_->acquire(); }
  std::optional<Permit> try_lock() { return sem_->try_acquire(); }

 private:
  std::shared_ptr<Semaphore> sem_;
};

// An unbounded multi-producer, single-consumer channel. Sending never waits. The channel closes
// for the receiver when every Sender is gone (or close() is called) and its buffer is empty; a send
// after the Receiver is gone is dropped and reports false.
template <class T>
class Channel {
  struct State {
    std::mutex m;
    std::deque<T> buf;
    std::size_t senders = 0;
    bool closed = false;
    bool receiver_gone = false;
    detail::WaitQueue<std::optional<T>> waiters;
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
      std::unique_ptr<typename detail::WaitQueue<std::optional<T>>::Waiter> w;
      {
        std::lock_guard g(s_->m);
        if (s_->receiver_gone || s_->closed) return false;
        if (s_->waiters.empty()) {
          s_->buf.push_back(std::move(v));
          return true;
        }
        w = s_->waiters.pop();
      }
      w->complete({}, std::optional<T>(std::move(v)));
      return true;
    }
    void close() const { Channel::close_state(s_); }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { add(); }
    void add() {
      if (s_) {
        std::lock_guard g(s_->m);
        ++s_->senders;
      }
    }
    void drop() {
      if (!s_) return;
      bool last;
      {
        std::lock_guard g(s_->m);
        last = --s_->senders == 0;
      }
      if (last) Channel::close_state(s_);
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
      if (s_) {
        std::lock_guard g(s_->m);
        s_->receiver_gone = true;
        s_->buf.clear();
      }
    }

    // The next value, or nothing once the channel is closed and drained.
    Task<std::optional<T>> receive();

    std::optional<T> try_receive() {
      std::lock_guard g(s_->m);
      if (s_->buf.empty()) return std::nullopt;
      T v = std::move(s_->buf.front());
      s_->buf.pop_front();
      return v;
    }

    template <class Token>
    auto async_receive(Token&& token) {
      return asio::async_initiate<Token, void(boost::system::error_code, std::optional<T>)>(
          [s = s_](auto handler) {
            std::unique_lock lk(s->m);
            if (!s->buf.empty() || s->closed) {
              std::optional<T> v;
              if (!s->buf.empty()) {
                v = std::move(s->buf.front());
                s->buf.pop_front();
              }
              lk.unlock();
              typename detail::WaitQueue<std::optional<T>>::template Impl<decltype(handler)>(std::move(handler))
                  .complete({}, std::move(v));
              return;
            }
            s->waiters.park(s->m, s, std::move(handler));
          },
          token);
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

 private:
  static void close_state(const std::shared_ptr<State>& s) {
    typename detail::WaitQueue<std::optional<T>>::List ws;
    {
      std::lock_guard g(s->m);
      s->closed = true;
      if (s->buf.empty()) ws = s->waiters.take_all();
    }
    for (auto& w : ws) w->complete({}, std::nullopt);
  }
};

template <class T>
Task<std::optional<T>> Channel<T>::Receiver::receive() {
  co_return co_await async_receive(asio::use_awaitable);
}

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
    asio::co_spawn(
        std::move(ex),
        [tx = *tx_, t = std::move(task)]() mutable -> Task<void> {
          Outcome o;
          try {
            o.template emplace<0>(co_await std::move(t));
          } catch (...) {
            o.template emplace<1>(std::current_exception());
          }
          tx.send(std::move(o));
        },
        asio::detached);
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
  std::optional<typename Channel<Outcome>::Sender> tx_;
  std::optional<typename Channel<Outcome>::Receiver> rx_;
  std::size_t pending_ = 0;
};

}  // namespace mavrel::rt
