#pragma once
// A TCP relay on 127.0.0.1 in front of a test server, which a test takes down and brings back on
// the same port, as a server or a network link goes away and comes back: while it is down, new
// connections are refused and the ones that were open are cut (both ends closed), whatever was
// under way on them.
#include "support/fake_service.h"
#include "support/fake_store.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mavrel::testing {

class Relay {
 public:
  // Listens at once, on a free port; a connection made before set_target is closed at once.
  Relay();
  ~Relay();  // stops
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The port on 127.0.0.1 that connections are passed on to.
  void set_target(int port);
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by the path.
  std::string url(std::string_view path = "") const;

  // Down: the port refuses connections and every open one is cut. Returns once no byte can pass.
  void stop();
  // Up again on the same port. Throws std::runtime_error when the port cannot be had back.
  void start();
  bool running() const;

  // Frozen: as a server that stops answering without closing anything, no byte passes either way
  // and new connections wait, unaccepted; thaw() lets everything go on where it stood.
  void freeze();
  void thaw();

 private:
  struct Link;
  void accept_loop(int listen_fd, int wake_fd);
  void listen_on_port();

  std::atomic<int> port_ = 0;  // read by the test while start() takes the port back
  std::atomic<bool> frozen_ = false;
  std::atomic<bool> down_ = false;  // from the start of stop() until start()
  mutable std::mutex m_;
  int target_ = 0;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::thread acceptor_;
  std::vector<std::unique_ptr<Link>> links_;
};

// The hooks of store_hooks (upload_env.h), but the presigned URLs lead through the relay, which
// must lead to the store.
StoreHooks store_hooks_via(FakeStore& store, const Relay& relay);

}  // namespace mavrel::testing
