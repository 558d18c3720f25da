#include "app/cli.h"

#include "api/api_client.h"
#include "app/queue_owner.h"
#include "app/sign_in.h"
#include "app/texts.h"
#include "app/std_streams.h"
#include "app/wiring.h"
#include "common/one_line.h"
#include "platform/config_dir.h"
#include "rt/cancel.h"
#include "rt/sync.h"
#include "uploader/uploader.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace mavrel::app {
namespace {

// Index of the first argument equal to the option, if any.
std::optional<std::size_t> find_option(const std::vector<std::string>& args, std::string_view option) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == option) return i;
  }
  return std::nullopt;
}

bool starts_with_dashes(const std::string& s) { return s.rfind("--", 0) == 0; }

// A signal that asks the process to end: the queue as it stands is saved first (a save asked for
// a moment ago may still wait in the saver), then the process ends by that signal, as it would
// have without us.
rt::Task<void> end_by_signal(std::shared_ptr<uploader::Uploader> up, int sig) {
  (void)co_await up->flush();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// What standard error says when the run cannot sign in (it then ends with kCliNotSignedIn);
// nothing once it has.
std::optional<std::string> not_signed_in_text(const SignInOutcome& outcome) {
  struct Visit {
    std::optional<std::string> operator()(const SignedIn&) const { return std::nullopt; }
    // The service's words (its message, where a redirect led) are written out, control
    // characters and all: a peer cannot draw on the terminal or forge a line of ours.
    std::optional<std::string> operator()(const Refused& r) const {
      const auto why = one_line(api::api_error_text(r.error));
      return (r.at == Refused::At::SignIn ? texts::login_failed(why) : texts::session_failed(why)) + "\n";
    }
    // Not given in this mode, which asks the service even without a stored session.
    std::optional<std::string> operator()(const NoSession&) const {
      return texts::session_failed(api::api_error_text(api::ApiError{api::ApiError::SessionExpired{}})) + "\n";
    }
    std::optional<std::string> operator()(const QueueNotKeptAside&) const {
      return texts::session_failed(uploader::KEEP_ASIDE_FAILED_TEXT) + "\n";
    }
  };
  return std::visit(Visit{}, outcome);
}

rt::Task<Unit> as_unit(rt::Task<void> t) {
  co_await std::move(t);
  co_return Unit{};
}

}  // namespace

CliOptions parse_cli_options(const std::vector<std::string>& args) {
  CliOptions o;
  if (auto i = find_option(args, "--upload")) {
    for (std::size_t j = *i + 1; j < args.size() && !starts_with_dashes(args[j]); ++j) o.paths.push_back(args[j]);
  }
  if (auto i = find_option(args, "--server"); i && *i + 1 < args.size()) o.server = args[*i + 1];
  if (auto i = find_option(args, "--login")) {
    o.login_given = true;
    if (*i + 2 < args.size()) o.login.emplace(args[*i + 1], args[*i + 2]);
  }
  if (auto i = find_option(args, "--dest"); i && *i + 1 < args.size()) o.dest = args[*i + 1];
  return o;
}

std::string format_speed(double bytes_per_second) {
  return uploader::format_size(uploader::whole_bytes(bytes_per_second)) + "/s";
}

std::string progress_line(const uploader::StateSnapshot& snap) {
  std::string line = "\r" + texts::in_progress(snap.summary.active) + " · " + format_speed(snap.speed) + " · ";
  // A server that has stopped answering is said long before the attempts give up on it.
  if (snap.no_answer_for > 0)
    line += texts::no_answer_for(snap.no_answer_for) + " · ";
  return line + snap.route + "        ";
}

rt::Task<int> run_cli(std::vector<std::string> args, rt::Runtime& runtime) {
  using namespace std::chrono_literals;
  const CliOptions opts = parse_cli_options(args);

  const auto dir = platform::config_dir();
  // Held until the mode ends.
  const auto queue_lock = own_queue(dir);
  if (!queue_lock) {
    write_stderr(queue_lock.error().text() + "\n");
    co_return kCliQueueBusy;
  }

  uploader::UploaderConfig config;
  // What the engine tells the user about its files goes on a line of its own, also in the middle
  // of the progress line.
  auto progress_shown = std::make_shared<std::atomic<bool>>(false);
  config.tell = [progress_shown](const std::string& line) {
    try_write_stderr((progress_shown->load() ? "\n" : "") + line);
  };
  // Both clients' transfers run on the one worker, beside the tasks that start them and take their
  // ends: no hand-over to a network thread and back for each request. The PUTs of larger bodies
  // run on the lanes instead (UploaderConfig::lanes).
  config.transfers_on_executor = true;
  // This mode does not read MAVREL_SERVER: only --server or the built-in default.
  auto backend = make_backend(opts.server.value_or(MAVREL_DEFAULT_SERVER), dir, runtime, std::move(config));
  auto api = std::move(backend.api);
  auto up = std::move(backend.uploader);
  if (const auto& aside = up->unreadable_queue())
    write_stderr(texts::queue_unreadable(dir / "pc-queue.json", *aside) + "\n");
  auto signals = std::make_shared<boost::asio::signal_set>(co_await boost::asio::this_coro::executor, SIGTERM,
                                                           SIGINT, SIGHUP);
  signals->async_wait([up, &runtime](const boost::system::error_code& ec, int sig) {
    if (!ec) boost::asio::co_spawn(runtime.executor(), end_by_signal(up, sig), boost::asio::detached);
  });

  if (opts.login_given && !opts.login) {
    write_stderr(std::string(texts::login_usage) + "\n");
    co_return kCliNotSignedIn;
  }
  // With --login the run signs in; without it, the stored session must still be valid.
  // (The task is built before it is awaited: g++ 12 destroys a temporary of a co_await expression
  // twice.)
  auto signing_in = opts.login ? sign_in({api, up}, kCommandLineSignIn, opts.login->first, opts.login->second)
                               : resume_session({api, up}, kCommandLineSignIn);
  const auto outcome = co_await std::move(signing_in);
  if (const auto refusal = not_signed_in_text(outcome)) {
    write_stderr(*refusal);
    co_return kCliNotSignedIn;
  }
  if (opts.dest) {
    up->set_dest(*opts.dest);
    co_await up->settings_written();
  }

  const std::vector<std::filesystem::path> given(opts.paths.begin(), opts.paths.end());
  // What an earlier run of the same command left paused (a lost connection, an ended process) goes
  // on with this one.
  std::vector<uploader::Uploader::LeftOut> left_out;
  const auto added = up->add_paths(given, true, &left_out);
  // A path given by name that adds nothing is said, one line each, never dropped in silence.
  for (const auto& l : left_out) write_stderr(texts::left_out(one_line(l.path.native()), l.reason) + "\n");
  // A destination picked among the service's folders is the service's text too.
  write_stderr(texts::queued(added, one_line(up->dest_dir())) + "\n");

  // The line is redrawn twice a second, and the loop ends as soon as the worker has: a short run
  // does not wait for the next redraw to end. One waiter for the worker's end, whose word stays in
  // its channel for the next turn when a redraw comes first.
  auto [worker_end, worker_gone] = rt::Channel<Unit>::make();
  boost::asio::co_spawn(
      co_await boost::asio::this_coro::executor,
      [](std::shared_ptr<uploader::Uploader> up, rt::Channel<Unit>::Sender end) -> rt::Task<void> {
        co_await up->workers_ended();
        end.send(Unit{});
      }(up, std::move(worker_end)),
      boost::asio::detached);
  bool ended = false;
  for (;;) {
    if (ended) {
      co_await rt::sleep_for(500ms);
    } else {
      auto tick = rt::first_of(as_unit(rt::sleep_for(500ms)), worker_gone.receive());
      ended = (co_await std::move(tick)).index() == 1;
    }
    const auto snap = up->status();
    // The worker starts with add_paths and ends only once nothing is queued and no item task is
    // left: once it has, nothing can go on, whatever the items say (none should be queued or
    // running then, but a queue that holds one must not keep the mode waiting for ever).
    if (!snap.running) break;
    progress_shown->store(true);
    write_stderr(progress_line(snap));
  }
  write_stderr("\n");
  progress_shown->store(false);
  {
    // Written as it is, with its line end after it: a long queue's report is not copied.
    std::string report = up->report_text();
    report += '\n';
    write_stdout(report);
  }
  const auto end = up->status();
  // Success only when every file given on this run is at the destination: one left paused, or
  // failed, is missing there.
  int code = end.summary.errors > 0 || !up->all_uploaded_of(given) ? kCliItemErrors : kCliOk;
  if (end.connection_lost) {
    // The items wait, paused, for the same command to be run again: the run did not finish.
    write_stderr(std::string(texts::connection_lost) + "\n");
    code = kCliItemErrors;
  }
  if (up->gate() == uploader::UploadGate::SessionExpired) {
    // The uploads stopped, paused, when the service ended the session: no valid session.
    write_stderr(texts::session_failed(api::api_error_text(api::ApiError{api::ApiError::SessionExpired{}})) + "\n");
    code = kCliNotSignedIn;
  }

  // The worker clears its running flag before its last steps (telling the service that the run
  // has ended, saving the queue). Let it finish them before the run time is shut down, so that the
  // service hears of the end and the queue file is written. Bounded by the service client's own
  // time-out.
  co_await up->workers_ended();
  // The worker's last save is on disk, or failed; a failed one is tried once more here. A script
  // must not take the run for done while a later run would not find its outcome.
  if (!co_await up->flush()) code = kCliNotSaved;
  signals->cancel();
  co_return code;
}

int run_cli_blocking(std::vector<std::string> args) {
  std::optional<rt::Runtime> runtime;
  try {
    // One worker: this mode's tasks are short steps between network replies, and a single thread
    // keeps what they post to each other in its own queue instead of waking another thread for
    // each. The bodies of more than a frame go out on the lanes, each hashed on a lane beside the
    // one that sends it: one thread's hashing (about 700 MB/s) is below a fast link's rate. The
    // blocking pool reads the parts in flight (at most 8 at once) beside the queue's saver and the
    // writer of a setting; the folders given are walked on the calling thread.
    runtime.emplace(1, 10, uploader::transfer_lanes());
  } catch (const std::exception& e) {
    try_write_stderr(texts::runtime_failed(e.what()) + "\n");
    return kStartFailure;
  }

  // The calling thread drives the mode; the queue worker and the transfers run on the run time.
  int code = kStartFailure;
  {
    boost::asio::io_context main_thread;
    std::exception_ptr failure;
    boost::asio::co_spawn(main_thread, run_cli(std::move(args), *runtime), [&](std::exception_ptr e, int c) {
      failure = e;
      code = c;
    });
    main_thread.run();
    if (failure) {
      code = kStartFailure;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        try_write_stderr(std::string(e.what()) + "\n");
      } catch (...) {
        try_write_stderr(std::string(texts::unexpected_failure) + "\n");
      }
    }
    runtime.reset();  // stops the run time; what still runs on it is dropped with the process's end
  }
  return code;
}

}  // namespace mavrel::app
