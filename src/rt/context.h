#pragma once
// What the run time's pools share (runtime.cpp and blocking_pool.cpp only, so that the files that
// include rt/runtime.h compile none of Asio's contexts): an io_context whose handlers can be
// destroyed before it is, and the named threads that run one.
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <string>
#include <thread>

#include <pthread.h>

namespace mavrel::rt::detail {

// An io_context for `threads` threads whose handlers can be destroyed before the context is
// (shutdown(): the context stays, its destructor finds nothing left).
struct DroppableContext : boost::asio::io_context {
  // A hint of 1 lets a single thread keep what it posts to itself in a queue of its own.
  explicit DroppableContext(std::size_t threads)
      : boost::asio::io_context(threads == 1 ? 1 : static_cast<int>(std::min<std::size_t>(threads, 0x7fff'ffff))) {}
  using boost::asio::execution_context::shutdown;
};

// A thread that runs `context` until it stops, named by its pool's role and number ("worker-0"),
// so that ps, top and a debugger tell the threads apart; the kernel keeps at most 15 bytes of a
// name. Throws std::system_error when the thread cannot start.
inline std::thread run_named(boost::asio::io_context& context, const std::string& role, std::size_t number) {
  std::string name = (role + "-" + std::to_string(number)).substr(0, 15);
  return std::thread([&context, name = std::move(name)] {
    pthread_setname_np(pthread_self(), name.c_str());
    context.run();
  });
}

}  // namespace mavrel::rt::detail
