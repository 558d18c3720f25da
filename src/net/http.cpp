#include "net/http.h"

#include "common/ascii.h"
#include "net/curl_handles.h"
#include "net/driver.h"
#include "net/failure.h"
#include "net/tls_roots.h"
#include "net/transfer.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mavrel::net {

namespace {

// A client keeps the idle connections of this many hosts at most its per-host figure each.
constexpr long kHostsKept = 8;

// Easy handles kept for the next transfers once theirs has ended: about as many as run at once.
constexpr std::size_t kSpareHandles = 16;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl cannot be initialised");
  });
}

Response failure(std::string text) {
  Response r;
  r.error = std::move(text);
  return r;
}

}  // namespace

const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii::iequal(h.name, name)) return &h.value;
  return nullptr;
}

namespace detail {

// A client's transfers, written once over a Driver (net/driver.h). Callers queue commands (a new
// transfer, a cancellation, a resumption) under `m` and wake the driver; every step that touches
// the multi handle runs on the driver under `drive_m` (held only for calls into libcurl and the
// transfers' state, never across an await): turn() takes the commands, on_ready() what libcurl's
// sockets and its timer have. libcurl's socket and timer callbacks fill an epoll set of the
// engine's own, plus a timerfd, which the driver waits on.
struct Engine final : Driven, std::enable_shared_from_this<Engine> {
  Engine(ClientOptions o, std::optional<boost::asio::any_io_executor> loop) : options(std::move(o)) {
    global_init();
    // The client's own authorities are parsed now (text without a certificate is refused here);
    // the built-in ones only when a TLS connection first needs them (transfer.cpp).
    if (options.root_authorities) roots = parse_root_store(*options.root_authorities);
    multi.reset(curl_multi_init());
    if (!multi) throw std::runtime_error("libcurl cannot make a multi handle");
    if (options.max_idle_per_host > 0 &&
        (curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, options.max_idle_per_host) != CURLM_OK ||
         curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, options.max_idle_per_host * kHostsKept) != CURLM_OK))
      throw std::runtime_error("libcurl refuses the connection cap");
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) throw std::runtime_error("the transfers' epoll set cannot be made");
    timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = timer_fd;
    if (timer_fd < 0 || ::epoll_ctl(epfd, EPOLL_CTL_ADD, timer_fd, &ev) != 0) {
      close_fds();
      throw std::runtime_error("the transfers' timer cannot be made");
    }
    curl_multi_setopt(multi.get(), CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi.get(), CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl_multi_setopt(multi.get(), CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi.get(), CURLMOPT_TIMERDATA, static_cast<void*>(this));
    driver = loop ? executor_driver(std::move(*loop)) : thread_driver(options.thread_name);
  }

  ~Engine() override {
    // Only reached once stopped (Client's destructor stops it): nothing is running. Anything a
    // late call queued is ended here.
    for (auto& c : commands)
      if (c.transfer) abort(std::move(c.transfer));
    driver.reset();
    multi.reset();  // before the descriptors its callbacks name
    close_fds();
  }

  void close_fds() {
    if (timer_fd >= 0) ::close(timer_fd);
    if (epfd >= 0) ::close(epfd);
    timer_fd = epfd = -1;
  }

  // An easy handle for a new transfer: one that an ended transfer left, or a new one. Making and
  // cleaning up a handle for every request cost more than the rest of its set-up; the
  // connections are the multi handle's either way.
  EasyPtr take_handle() {
    {
      std::lock_guard g(spare_m);
      if (!spare.empty()) {
        EasyPtr e = std::move(spare.back());
        spare.pop_back();
        return e;
      }
    }
    return EasyPtr(curl_easy_init());
  }

  // Keeps the handle of a transfer that libcurl has run to its end (it is off the multi handle)
  // for the next one. curl_easy_reset sets every option back to its default, so nothing of this
  // request (its headers, body callbacks, method, proxy, time-outs, the pointers into the
  // transfer) reaches the next, which configure() sets up from nothing. A transfer that ended
  // paused or was cut short by us never gives its handle back: it is cleaned up with it.
  void keep_handle(Transfer& t) {
    if (!t.easy || t.paused) return;
    curl_easy_reset(t.easy.get());
    std::lock_guard g(spare_m);
    if (spare.size() < kSpareHandles) spare.push_back(std::move(t.easy));
  }

  void begin() { driver->begin(shared_from_this()); }

  // From any thread, though not from inside one of the engine's own steps: what runs ends here,
  // and a step still to come finds the engine stopping.
  void stop() {
    std::vector<Command> left;
    {
      std::lock_guard g(m);
      stopping = true;
      left.swap(commands);
    }
    driver->end();
    end_all();  // what the driver's last step has not ended
    for (auto& c : left)
      if (c.transfer) abort(std::move(c.transfer));
  }

  // A transfer that can no longer start (the engine stopping) is ended as cancelled.
  void enqueue(std::unique_ptr<Transfer> t) { command(Command{std::move(t), 0, Command::Start}); }
  void cancel(std::uint64_t id) { command(Command{nullptr, id, Command::Cut}); }
  void resume(std::uint64_t id) { command(Command{nullptr, id, Command::Resume}); }

  // ---- The steps, on the driver.

  int ready_fd() const override { return epfd; }

  void turn() override {
    std::vector<Command> todo;
    {
      std::lock_guard g(m);
      todo.swap(commands);
      woken = false;
    }
    std::unique_lock g(drive_m);
    if (stopping_now()) {
      g.unlock();
      for (auto& c : todo)
        if (c.transfer) abort(std::move(c.transfer));
      return;
    }
    for (auto& c : todo) {
      switch (c.kind) {
        case Command::Start:
          start_transfer(std::move(c.transfer));
          break;
        case Command::Cut:
          cut_transfer(c.id);
          break;
        case Command::Resume:
          resume_transfer(c.id);
          break;
      }
    }
    settle();
  }

  void on_ready() override {
    std::lock_guard g(drive_m);
    if (stopping_now()) return;
    epoll_event events[64];
    const int n = ::epoll_wait(epfd, events, 64, 0);
    for (int i = 0; i < n; ++i) {
      int still = 0;
      if (events[i].data.fd == timer_fd) {
        std::uint64_t expired = 0;
        (void)!::read(timer_fd, &expired, sizeof expired);
        curl_multi_socket_action(multi.get(), CURL_SOCKET_TIMEOUT, 0, &still);
        continue;
      }
      int mask = 0;
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) mask |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
      if (events[i].events & EPOLLERR) mask |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi.get(), events[i].data.fd, mask, &still);
    }
    settle();
  }

  void end_all() override {
    std::lock_guard g(drive_m);
    drop_all();
  }

  // The steps below run under drive_m.

  bool stopping_now() {
    std::lock_guard g(m);
    return stopping;
  }

  void start_transfer(std::unique_ptr<Transfer> t) {
    if (t->cancelled->load()) {
      abort(std::move(t));
      return;
    }
    const CURLMcode rc = curl_multi_add_handle(multi.get(), t->easy.get());
    if (rc != CURLM_OK) {
      finish_failed(std::move(t), curl_multi_strerror(rc));
      return;
    }
    const auto id = t->id;
    if (t->stream || t->reader) {
      std::weak_ptr<Engine> self = weak_from_this();
      auto resume = [self, id] {
        if (auto e = self.lock()) e->resume(id);
      };
      if (t->stream) t->stream->set_resume(resume);
      if (t->reader) t->reader->set_resume(resume);
    }
    running.emplace(id, std::move(t));
  }

  void cut_transfer(std::uint64_t id) {
    auto it = running.find(id);
    if (it == running.end()) return;  // ended already
    auto t = std::move(it->second);
    running.erase(it);
    curl_multi_remove_handle(multi.get(), t->easy.get());
    abort(std::move(t));
  }

  void resume_transfer(std::uint64_t id) {
    auto it = running.find(id);
    if (it == running.end() || !it->second->paused) return;  // ended, or not waiting
    it->second->paused = false;
    // libcurl hands what it held back to the callbacks before it returns; when they refuse it (a
    // reader that wants no more), the transfer has failed there and then, and libcurl would only
    // notice it at the time-out.
    const CURLcode rc = curl_easy_pause(it->second->easy.get(), CURLPAUSE_CONT);
    if (rc == CURLE_OK) return;
    auto t = std::move(it->second);
    running.erase(it);
    curl_multi_remove_handle(multi.get(), t->easy.get());
    t->paused = true;  // cut short in the middle: its handle is not kept for another transfer
    finish(std::move(t), rc);
  }

  void drop_all() {
    for (auto& [id, t] : running) {
      curl_multi_remove_handle(multi.get(), t->easy.get());
      abort(std::move(t));
    }
    running.clear();
  }

  // After any call into libcurl: runs what libcurl asked to run at once, ends the finished
  // transfers, until nothing more is due now.
  void settle() {
    for (;;) {
      while (due_now) {
        due_now = false;
        int still = 0;
        curl_multi_socket_action(multi.get(), CURL_SOCKET_TIMEOUT, 0, &still);
      }
      collect_ended();
      if (!due_now) return;
    }
  }

  // Ends the transfers that libcurl has finished, or takes their redirect's next step.
  void collect_ended() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* p = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &p);
      auto* raw = static_cast<Transfer*>(p);
      const CURLcode result = msg->data.result;
      auto it = running.find(raw->id);
      curl_multi_remove_handle(multi.get(), raw->easy.get());
      if (result == CURLE_OK && raw->redirect_to) {
        // The same transfer takes its next step.
        std::optional<std::string> bad;
        try {
          bad = next_step(*raw);
        } catch (const std::exception& e) {
          bad = e.what();
        }
        if (!bad) {
          const CURLMcode rc = curl_multi_add_handle(multi.get(), raw->easy.get());
          if (rc == CURLM_OK) continue;
          bad = curl_multi_strerror(rc);
        }
        auto t = std::move(it->second);
        running.erase(it);
        finish_failed(std::move(t), std::move(*bad));
        continue;
      }
      auto t = std::move(it->second);
      running.erase(it);
      finish(std::move(t), result);
    }
  }

  // libcurl tells which of a socket's directions to watch; called inside libcurl, under drive_m.
  // A socket's first call adds it to the set and marks it (libcurl keeps the mark until the
  // socket's removal, which comes before libcurl closes it); later calls change what is watched.
  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void* mark) {
    auto* e = static_cast<Engine*>(user);
    if (e->epfd < 0) return 0;
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(e->epfd, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = s;
    if (mark) {
      if (::epoll_ctl(e->epfd, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT)
        ::epoll_ctl(e->epfd, EPOLL_CTL_ADD, s, &ev);
      return 0;
    }
    if (::epoll_ctl(e->epfd, EPOLL_CTL_ADD, s, &ev) != 0 && errno == EEXIST)
      ::epoll_ctl(e->epfd, EPOLL_CTL_MOD, s, &ev);
    curl_multi_assign(e->multi.get(), s, &e->epfd);
    return 0;
  }

  // libcurl's next deadline: -1 none, 0 at once (run by settle(), never from inside libcurl).
  static int on_timer(CURLM*, long ms, void* user) {
    auto* e = static_cast<Engine*>(user);
    if (e->timer_fd < 0) return 0;
    if (ms == 0) {
      e->due_now = true;
      return 0;
    }
    itimerspec when{};
    if (ms > 0) {
      when.it_value.tv_sec = ms / 1000;
      when.it_value.tv_nsec = (ms % 1000) * 1'000'000;
    }
    ::timerfd_settime(e->timer_fd, 0, &when, nullptr);
    return 0;
  }

  static void abort(std::unique_ptr<Transfer> t) {
    auto done = std::move(t->done);
    t.reset();  // the body stream goes before the caller hears of the end
    done->complete(boost::asio::error::operation_aborted, Response{});
  }

  static void finish_failed(std::unique_ptr<Transfer> t, std::string text) {
    auto done = std::move(t->done);
    t.reset();
    done->complete({}, failure(std::move(text)));
  }

  void finish(std::unique_ptr<Transfer> t, CURLcode result) {
    Response r = std::move(t->response);
    r.body_cut = t->body_cut;
    if (result == CURLE_OK || t->body_cut || t->reader_stopped) {
      // A body cut at the client's limit, or one the reader wanted no more of, ends the transfer
      // early on purpose: the reply is whole.
      long code = 0;
      curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &code);
      r.status = static_cast<int>(code);
      r.headers = std::move(t->head);
    } else {
      r.error = t->own_error ? *t->own_error : describe_failure(result, *t);
      r.unreachable = !t->own_error && lost_connection(result);
      t->watch.unanswered = r.unreachable;
      if (t->final_seen) {
        // The final reply came, its body did not: keep what the reply said.
        r.status = t->final_status;
        r.headers = std::move(t->head);
      } else {
        r.status = 0;
        r.body.clear();
      }
    }
    keep_handle(*t);
    auto done = std::move(t->done);
    t.reset();
    done->complete({}, std::move(r));
  }

  // What a caller hands to the driver.
  struct Command {
    std::unique_ptr<Transfer> transfer;  // Start's
    std::uint64_t id = 0;                // Cut's and Resume's
    enum Kind { Start, Cut, Resume } kind = Start;
  };

  // Queues the command and wakes the driver once for all queued since its last turn. A command
  // that comes once the engine is stopping is dropped (a transfer in it ended as cancelled).
  void command(Command c) {
    bool wake = false;
    {
      std::lock_guard g(m);
      if (!stopping) {
        commands.push_back(std::move(c));
        c.transfer = nullptr;
        wake = !std::exchange(woken, true);
      }
    }
    if (c.transfer) abort(std::move(c.transfer));
    else if (wake) driver->wake();
  }

  const ClientOptions options;
  RootStore roots;  // the client's own authorities; none: the built-in ones
  MultiPtr multi;
  std::atomic<std::uint64_t> ids{1};

  std::mutex m;
  std::vector<Command> commands;  // under m: what callers hand to the driver
  bool woken = false;             // under m: the driver is woken for the commands queued
  bool stopping = false;          // under m

  std::mutex spare_m;
  std::vector<EasyPtr> spare;  // under spare_m: reset handles of ended transfers

  // Under drive_m: everything that touches the multi handle, running and the fields below.
  std::mutex drive_m;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> running;
  int epfd = -1;         // libcurl's sockets and the timer
  int timer_fd = -1;     // libcurl's next deadline
  bool due_now = false;  // libcurl asked for its timeout step at once

  std::unique_ptr<Driver> driver;  // last: made once the rest is there
};

// What an operation's cancellation slot holds. It owns no transfer: it marks the operation as
// cancelled and tells the network thread, so a late or repeated emission after the transfer has
// ended does nothing.
class Canceller {
 public:
  Canceller(std::weak_ptr<Engine> engine, std::uint64_t id, std::shared_ptr<std::atomic<bool>> flag)
      : engine_(std::move(engine)), id_(id), flag_(std::move(flag)) {}
  void operator()(boost::asio::cancellation_type type) const {
    if (type != boost::asio::cancellation_type::none) cancel();
  }

  void cancel() const {
    flag_->store(true);
    if (auto e = engine_.lock()) e->cancel(id_);
  }

 private:
  std::weak_ptr<Engine> engine_;
  std::uint64_t id_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace detail

namespace {

// An Asio operation's end: the handler is posted to its own executor, whose work stays counted
// until then.
class HandlerCompletion final : public Completion {
 public:
  using Handler = boost::asio::any_completion_handler<Client::Signature>;
  HandlerCompletion(boost::asio::any_io_executor ex, Handler h) : handler_(std::move(h)), work_(std::move(ex)) {}
  void complete(boost::system::error_code ec, Response r) override {
    boost::asio::post(work_.get_executor(),
                      [h = std::move(handler_), ec, r = std::move(r)]() mutable { std::move(h)(ec, std::move(r)); });
    work_.reset();
  }

 private:
  Handler handler_;
  boost::asio::executor_work_guard<boost::asio::any_io_executor> work_;
};

// The end told to a plain function (Client::start_send).
class CallCompletion final : public Completion {
 public:
  explicit CallCompletion(Client::Done done) : done_(std::move(done)) {}
  void complete(boost::system::error_code ec, Response r) override {
    auto done = std::move(done_);
    done(ec, std::move(r));
  }

 private:
  Client::Done done_;
};

// Hands the transfer to the network thread, or completes it at once when it cannot be formed.
void start(detail::Engine& engine, std::uint64_t id, std::shared_ptr<std::atomic<bool>> cancelled, Request req,
           std::unique_ptr<Completion> done) {
  auto t = std::make_unique<Transfer>();
  t->id = id;
  t->cancelled = std::move(cancelled);
  t->done = std::move(done);
  t->options = &engine.options;
  t->roots = engine.roots.get();
  std::optional<std::string> bad;
  try {
    t->easy = engine.take_handle();
    if (!t->easy) bad = "libcurl cannot make a transfer handle";
    else bad = accept_request(*t, req);
    if (!bad) bad = configure(*t);
  } catch (const std::exception& e) {
    bad = e.what();
  }
  if (bad) {
    detail::Engine::finish_failed(std::move(t), std::move(*bad));
    return;
  }
  engine.enqueue(std::move(t));
}

}  // namespace

void SendHandle::cancel() const {
  if (canceller_) (*canceller_)(boost::asio::cancellation_type::terminal);
}

Client::Client(ClientOptions options) : Client(std::move(options), std::nullopt) {}

Client::Client(ClientOptions options, std::optional<boost::asio::any_io_executor> loop)
    : engine_(std::make_shared<detail::Engine>(std::move(options), std::move(loop))) {
  try {
    engine_->begin();
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("the network thread cannot start: ") + e.what());
  }
}

Client::~Client() { engine_->stop(); }

void Client::initiate(Request req, boost::asio::any_io_executor ex,
                      boost::asio::any_completion_handler<Signature> handler) {
  // The slot is wired before the transfer is queued: once queued, the operation may complete at
  // any moment and its slot pass on to the caller's next operation.
  const std::uint64_t id = engine_->ids.fetch_add(1);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.template emplace<detail::Canceller>(engine_, id, cancelled);
  start(*engine_, id, std::move(cancelled), std::move(req), std::make_unique<HandlerCompletion>(std::move(ex), std::move(handler)));
}

boost::asio::awaitable<Response> Client::send(Request req) {
  co_return co_await async_send(std::move(req), boost::asio::use_awaitable);
}

SendHandle Client::start_send(Request req, Done done) {
  const std::uint64_t id = engine_->ids.fetch_add(1);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  SendHandle handle(std::make_shared<const detail::Canceller>(engine_, id, cancelled));
  start(*engine_, id, std::move(cancelled), std::move(req), std::make_unique<CallCompletion>(std::move(done)));
  return handle;
}

}  // namespace mavrel::net
