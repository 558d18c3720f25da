#include "support/relay.h"

#include "support/service_wiring.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace mavrel::testing {

struct Relay::Link {
  int a = -1;  // the client's side
  int b = -1;  // the target's side
  std::thread pump;
};

namespace {

bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Copies both ways until either side ends or fails, or the relay goes `down`, then cuts both.
// While `frozen`, nothing is read: what arrives waits in the sockets.
void pump(int a, int b, const std::atomic<bool>* frozen, const std::atomic<bool>* down) {
  char buf[64 * 1024];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (frozen->load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (::poll(fds, 2, 50) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool ended = false;
    for (int i = 0; i < 2 && !ended; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t r = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      // Going down, nothing passes any more: a client that sees one connection cut and sends its
      // request again on another one still open (as curl does with a body it can rewind) reaches
      // nobody, as over a link that is down.
      ended = r <= 0 || down->load() || !send_all(fds[1 - i].fd, buf, static_cast<std::size_t>(r));
    }
    if (ended) break;
  }
  ::shutdown(a, SHUT_RDWR);
  ::shutdown(b, SHUT_RDWR);
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Relay::Relay() { listen_on_port(); }

Relay::~Relay() { stop(); }

void Relay::set_target(int port) {
  std::lock_guard g(m_);
  target_ = port;
}

std::string Relay::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_.load()) + std::string(path);
}

bool Relay::running() const {
  std::lock_guard g(m_);
  return listen_fd_ >= 0;
}

void Relay::listen_on_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("relay: no socket");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port_.load()));
  // The port was ours a moment ago; the system may take a little while to let it go.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EADDRINUSE || std::chrono::steady_clock::now() > deadline) {
      ::close(fd);
      throw std::runtime_error(std::string("relay: cannot bind: ") + std::strerror(errno));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  socklen_t len = sizeof addr;
  if (::listen(fd, 128) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("relay: cannot listen");
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    ::close(fd);
    throw std::runtime_error("relay: no eventfd");
  }
  port_ = ntohs(addr.sin_port);
  {
    std::lock_guard g(m_);
    listen_fd_ = fd;
    wake_fd_ = wake;
  }
  down_ = false;
  acceptor_ = std::thread([this, fd, wake] { accept_loop(fd, wake); });
}

void Relay::accept_loop(int listen_fd, int wake_fd) {
  pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    // Frozen: connections wait in the backlog, unaccepted (the kernel has taken them).
    fds[0].events = frozen_.load() ? 0 : POLLIN;
    if (::poll(fds, 2, 50) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const int a = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (a < 0) continue;
    int target;
    {
      std::lock_guard g(m_);
      target = target_;
    }
    const int b = target > 0 ? connect_loopback(target) : -1;
    if (b < 0) {
      ::close(a);
      continue;
    }
    auto link = std::make_unique<Link>();
    link->a = a;
    link->b = b;
    link->pump = std::thread(pump, a, b, &frozen_, &down_);
    std::lock_guard g(m_);
    links_.push_back(std::move(link));
  }
}

void Relay::start() {
  if (running()) return;
  listen_on_port();
}

void Relay::freeze() { frozen_ = true; }

void Relay::thaw() { frozen_ = false; }

void Relay::stop() {
  down_ = true;
  frozen_ = false;  // the pumps see their sockets cut and end
  int listen_fd, wake_fd;
  {
    std::lock_guard g(m_);
    listen_fd = listen_fd_;
    wake_fd = wake_fd_;
    listen_fd_ = wake_fd_ = -1;
  }
  if (listen_fd < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_fd, &one, sizeof one);
  acceptor_.join();
  // Connections still waiting to be accepted are reset with the socket.
  ::close(listen_fd);
  ::close(wake_fd);
  std::vector<std::unique_ptr<Link>> links;
  {
    std::lock_guard g(m_);
    links.swap(links_);
  }
  for (auto& l : links) {
    ::shutdown(l->a, SHUT_RDWR);
    ::shutdown(l->b, SHUT_RDWR);
  }
  for (auto& l : links) {
    l->pump.join();
    ::close(l->a);
    ::close(l->b);
  }
}

StoreHooks store_hooks_via(FakeStore& store, const Relay& relay) {
  StoreHooks hooks = store_hooks(store);
  hooks.presign = [&store, &relay](const std::string& key, const std::string& id, std::uint32_t part, bool) {
    const std::string url = id.empty() ? store.object_url(key) : store.part_url(key, id, part);
    const std::string base = store.base_url();
    return url.rfind(base, 0) == 0 ? relay.url(url.substr(base.size())) : url;
  };
  return hooks;
}

}  // namespace mavrel::testing
