#include "net/http.h"

#include "common/ascii.h"
#include "net/curl_handles.h"
#include "net/failure.h"
#include "net/tls_roots.h"
#include "net/transfer.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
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

struct Engine : std::enable_shared_from_this<Engine> {
  explicit Engine(ClientOptions o) : options(std::move(o)) {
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
  }

  ~Engine() {
    // Only reached once the network thread has ended (Client's destructor stops it). Anything a
    // late call queued is ended here.
    for (auto& t : incoming) abort(std::move(t));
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

  void begin() {
    thread = std::thread([this] {
      // Named by its role, for ps, top and debuggers; the kernel takes at most 15 bytes.
      pthread_setname_np(pthread_self(), options.thread_name.substr(0, 15).c_str());
      run();
    });
  }

  void stop() {
    {
      std::lock_guard g(m);
      stopping = true;
    }
    curl_multi_wakeup(multi.get());
    if (thread.joinable()) thread.join();
  }

  void enqueue(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard g(m);
      if (!stopping) {
        incoming.push_back(std::move(t));
        t = nullptr;
      }
    }
    if (t) abort(std::move(t));
    else curl_multi_wakeup(multi.get());
  }

  void cancel(std::uint64_t id) {
    {
      std::lock_guard g(m);
      if (stopping) return;
      cancels.push_back(id);
    }
    curl_multi_wakeup(multi.get());
  }

  void resume(std::uint64_t id) {
    {
      std::lock_guard g(m);
      if (stopping) return;
      resumes.push_back(id);
    }
    curl_multi_wakeup(multi.get());
  }

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> add;
      std::vector<std::uint64_t> cut;
      std::vector<std::uint64_t> go_on;
      bool stop;
      {
        std::lock_guard g(m);
        add.swap(incoming);
        cut.swap(cancels);
        go_on.swap(resumes);
        stop = stopping;
      }
      for (auto& t : add) {
        if (t->cancelled->load()) {
          abort(std::move(t));
          continue;
        }
        const CURLMcode rc = curl_multi_add_handle(multi.get(), t->easy.get());
        if (rc != CURLM_OK) {
          finish_failed(std::move(t), curl_multi_strerror(rc));
          continue;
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
      for (auto id : cut) {
        auto it = running.find(id);
        if (it == running.end()) continue;  // ended already
        auto t = std::move(it->second);
        running.erase(it);
        curl_multi_remove_handle(multi.get(), t->easy.get());
        abort(std::move(t));
      }
      for (auto id : go_on) {
        auto it = running.find(id);
        if (it == running.end() || !it->second->paused) continue;  // ended, or not waiting
        it->second->paused = false;
        curl_easy_pause(it->second->easy.get(), CURLPAUSE_CONT);
      }
      if (stop) {
        for (auto& [id, t] : running) {
          curl_multi_remove_handle(multi.get(), t->easy.get());
          abort(std::move(t));
        }
        running.clear();
        return;
      }

      int still = 0;
      curl_multi_perform(multi.get(), &still);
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
      // Sleeps until a socket is ready, libcurl's next timer is due, or curl_multi_wakeup.
      curl_multi_poll(multi.get(), nullptr, 0, 10'000, nullptr);
    }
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

  const ClientOptions options;
  RootStore roots;  // the client's own authorities; none: the built-in ones
  MultiPtr multi;
  std::atomic<std::uint64_t> ids{1};

  std::mutex m;
  // Under m: what callers hand to the network thread.
  std::vector<std::unique_ptr<Transfer>> incoming;
  std::vector<std::uint64_t> cancels;
  std::vector<std::uint64_t> resumes;  // paused transfers whose stream has a frame again
  bool stopping = false;

  std::mutex spare_m;
  std::vector<EasyPtr> spare;  // under spare_m: reset handles of ended transfers

  // The network thread's own.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> running;
  std::thread thread;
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

Client::Client(ClientOptions options) : engine_(std::make_shared<detail::Engine>(std::move(options))) {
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
