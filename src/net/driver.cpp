#include "net/driver.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <pthread.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace mavrel::net::detail {
namespace {

class ThreadDriver final : public Driver {
 public:
  explicit ThreadDriver(std::string name) : name_(std::move(name)) {}
  ~ThreadDriver() override {
    end();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  void begin(const std::shared_ptr<Driven>& driven) override {
    driven_ = driven.get();
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) throw std::runtime_error("the network thread's wake-up cannot be made");
    thread_ = std::thread([this] {
      // Named by its role, for ps, top and debuggers; the kernel takes at most 15 bytes.
      pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
      run();
    });
  }

  void wake() override {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  void end() override {
    if (!thread_.joinable()) return;
    ending_.store(true);
    wake();
    thread_.join();
  }

 private:
  void run() {
    pollfd fds[2] = {{driven_->ready_fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;  // the descriptors are gone: nothing can be driven any more
      }
      if (ending_.load()) {
        driven_->end_all();
        return;
      }
      if (fds[1].revents) {
        std::uint64_t n = 0;
        (void)!::read(wake_fd_, &n, sizeof n);
        driven_->turn();
      }
      if (fds[0].revents) driven_->on_ready();
    }
  }

  const std::string name_;
  Driven* driven_ = nullptr;
  int wake_fd_ = -1;
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

class ExecutorDriver final : public Driver {
 public:
  explicit ExecutorDriver(boost::asio::any_io_executor loop) : loop_(std::move(loop)) {}
  ~ExecutorDriver() override { end(); }

  void begin(const std::shared_ptr<Driven>& driven) override {
    driven_ = driven;
    // The reactor waits on a copy of the set's descriptor, which the watch owns and closes.
    const int fd = ::dup(driven->ready_fd());
    if (fd < 0) throw std::runtime_error("the transfers' epoll set cannot be watched");
    std::lock_guard g(m_);
    try {
      watch_ = std::make_unique<boost::asio::posix::stream_descriptor>(loop_, fd);
    } catch (...) {
      ::close(fd);
      throw;
    }
    arm();
  }

  void wake() override {
    boost::asio::post(loop_, [driven = driven_] {
      if (auto d = driven.lock()) d->turn();
    });
  }

  void end() override {
    std::lock_guard g(m_);
    watch_.reset();  // a wait still pending completes as aborted, or finds the driven one gone
  }

 private:
  // Under m_: one wait at a time for the set to have something.
  void arm() {
    if (!watch_) return;
    watch_->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                       [this, driven = driven_](const boost::system::error_code& ec) {
                         if (ec == boost::asio::error::operation_aborted) return;
                         auto d = driven.lock();
                         if (!d) return;  // this driver is gone with it
                         d->on_ready();
                         std::lock_guard g(m_);
                         arm();
                       });
  }

  const boost::asio::any_io_executor loop_;
  std::weak_ptr<Driven> driven_;
  std::mutex m_;
  std::unique_ptr<boost::asio::posix::stream_descriptor> watch_;  // under m_
};

}  // namespace

std::unique_ptr<Driver> thread_driver(std::string name) { return std::make_unique<ThreadDriver>(std::move(name)); }

std::unique_ptr<Driver> executor_driver(boost::asio::any_io_executor loop) {
  return std::make_unique<ExecutorDriver>(std::move(loop));
}

}  // namespace mavrel::net::detail
