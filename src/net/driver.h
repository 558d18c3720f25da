#pragma once
// Where an HTTP client's transfers are driven. The client's engine (net/http.cpp) is written once
// against a Driver, which decides on which thread its steps run and what wakes them:
//  - thread_driver: a thread of the client's own, which waits on the engine's epoll set and on a
//    wake-up of its own;
//  - executor_driver: handlers on an executor whose context runs them on one thread (a run time of
//    one worker), whose reactor waits on the engine's epoll set: a request started on that thread
//    reaches libcurl, and its end the caller, without waking another thread.
// Either way the engine's steps run one at a time, and libcurl's callbacks (a body's pull(), a
// reader's take(), start_send's `done`) run inside them, on the driver's thread.
#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

namespace mavrel::net::detail {

// What a driver drives.
class Driven {
 public:
  virtual ~Driven() = default;
  // An epoll set that is readable while one of libcurl's sockets or its timer has something.
  virtual int ready_fd() const = 0;
  // Takes what callers have queued since the last turn (after a wake()).
  virtual void turn() = 0;
  // Takes what the epoll set has.
  virtual void on_ready() = 0;
  // Ends every transfer still running, once the driven one is stopping: a driver with a thread
  // of its own takes this last step there before the thread ends (a caller then hears of the end
  // on the same thread as of any other).
  virtual void end_all() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Starts driving: from now on turn() runs after each wake(), and on_ready() whenever the set is
  // readable. `driven` outlives the driver's steps: it is only ended after end(). Throws
  // std::runtime_error (or std::system_error) when the driver cannot start.
  virtual void begin(const std::shared_ptr<Driven>& driven) = 0;
  // Asks for a turn soon, never inside this call. From any thread, the driver's own included.
  virtual void wake() = 0;
  // Stops driving. Once it returns, the driver starts no more steps; a step already running (on an
  // executor's thread, while another thread ends it) finishes, so the steps themselves see that
  // the driven one is stopping.
  virtual void end() = 0;
};

// A thread of its own, named `name` (at most 15 bytes are kept).
std::unique_ptr<Driver> thread_driver(std::string name);
// Handlers on `loop`.
std::unique_ptr<Driver> executor_driver(boost::asio::any_io_executor loop);

}  // namespace mavrel::net::detail
