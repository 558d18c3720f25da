#include "rt/sync.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace mavrel::rt {

namespace {

// The execution context that Asio's channels are registered with. It never runs anything: every
// operation on our channels is awaited by a task, whose own executor receives the completion.
// Never destroyed, so that a channel that outlives static destruction still has its service.
asio::io_context& channel_home() {
  static auto* home = new asio::io_context;
  return *home;
}

using AsioChannel = asio::experimental::concurrent_channel<asio::io_context::executor_type, void(boost::system::error_code)>;

// A channel's cancelled waiter reports channel_cancelled; ours report operation_aborted, the same
// as every other cancelled Asio operation.
[[noreturn]] void throw_wait_error(boost::system::error_code ec) {
  if (ec == asio::experimental::error::channel_cancelled) ec = asio::error::operation_aborted;
  throw boost::system::system_error(ec);
}

}  // namespace

struct Semaphore::Permits {
  explicit Permits(std::size_t n) : channel(channel_home().get_executor(), n) {}
  AsioChannel channel;
};

Semaphore::Semaphore(std::size_t permits) : permits_(std::make_unique<Permits>(permits)), free_(permits) {}

Semaphore::~Semaphore() = default;

Task<Permit> Semaphore::acquire() {
  auto self = shared_from_this();
  auto [ec] = co_await permits_->channel.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
  if (ec) throw_wait_error(ec);
  free_.fetch_sub(1, std::memory_order_relaxed);
  co_return Permit(std::move(self));
}

std::optional<Permit> Semaphore::try_acquire() {
  if (!permits_->channel.try_send(boost::system::error_code{})) return std::nullopt;
  free_.fetch_sub(1, std::memory_order_relaxed);
  return Permit(shared_from_this());
}

void Semaphore::release() {
  free_.fetch_add(1, std::memory_order_relaxed);
  // Frees a place; the first parked taker, if any, gets it.
  (void)permits_->channel.try_receive([](boost::system::error_code) {});
}

void Permit::release() {
  if (auto s = std::exchange(sem_, nullptr)) s->release();
}

namespace detail {

struct ChannelCore::Wake {
  Wake() : channel(channel_home().get_executor(), 0) {}
  AsioChannel channel;
};

ChannelCore::ChannelCore() : wake_(std::make_unique<Wake>()) {}

ChannelCore::~ChannelCore() = default;

void ChannelCore::wake_locked() { (void)wake_->channel.try_send(boost::system::error_code{}); }

void ChannelCore::close() {
  std::lock_guard g(m);
  if (closed) return;
  closed = true;
  (void)wake_->channel.try_send(boost::system::error_code{});
}

template <class Token>
auto ChannelCore::async_park(Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [this](auto handler) {
        std::unique_lock lk(m);
        if (has_values() || closed) {
          lk.unlock();
          auto ex = asio::get_associated_executor(handler);
          post_keeping(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
          return;
        }
        wake_->channel.async_receive(std::move(handler));
      },
      token);
}

Task<void> ChannelCore::park() {
  auto [ec] = co_await async_park(asio::as_tuple(asio::use_awaitable));
  if (ec) throw_wait_error(ec);
}

}  // namespace detail
}  // namespace mavrel::rt
