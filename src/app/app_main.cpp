#include "app/app_main.h"

#include "api/api_client.h"
#include "app/app_state.h"
#include "app/cli.h"
#include "app/page_commands.h"
#include "app/queue_owner.h"
#include "app/texts.h"
#include "app/std_streams.h"
#include "app/wiring.h"
#include "common/utf8.h"
#include "platform/config_dir.h"
#include "rt/runtime.h"
#include "uploader/uploader.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace mavrel::app {

std::string choose_base_url(const std::vector<std::string>& args, const char* env_server) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--server") {
      if (i + 1 < args.size()) return args[i + 1];
      break;  // later occurrences are not looked at
    }
  }
  if (env_server != nullptr && utf8::valid(env_server)) return env_server;
  return MAVREL_DEFAULT_SERVER;
}

namespace {

// A process started without standard input, output or error gets /dev/null in their place, so
// that what would be written there is dropped, and so that no file the program opens later takes
// one of those descriptors and receives text meant for a stream.
void fill_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
}

// Every local user can read a process's arguments (ps, /proc/PID/cmdline) for as long as it runs.
// Once the arguments are copied, the password is wiped from that memory, as database clients do;
// the option keeps its form. The first --login decides which argument signs in, but a --login that
// stands where another option's value is expected ("--dest --login ... --login e secret") may be
// what the user meant: the second argument after every --login is wiped.
void hide_login_password(int argc, char** argv) {
  // Found before any is wiped: a wiped "--login" would hide the password after it.
  std::vector<int> passwords;
  for (int i = 0; i + 2 < argc; ++i)
    if (argv[i] != nullptr && argv[i + 2] != nullptr && std::strcmp(argv[i], "--login") == 0) passwords.push_back(i + 2);
  for (const int i : passwords) std::memset(argv[i], 0, std::strlen(argv[i]));
}

}  // namespace

int app_main(int argc, char** argv, const RunWindow& run_window) {
  fill_missing_standard_streams();
  // A reader that went away must show up as a failed write, not end the process silently.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i] ? argv[i] : "";
    if (!utf8::valid(a)) {
      try_write_stderr(texts::invalid_argument_encoding(static_cast<std::size_t>(i)) + ": " + utf8::lossy(a) + "\n");
      return kStartFailure;
    }
    args.push_back(std::move(a));
  }
  hide_login_password(argc, argv);

  if (std::find(args.begin(), args.end(), "--upload") != args.end()) return run_cli_blocking(std::move(args));

  const auto dir = platform::config_dir();
  // Held until the process ends (the lock goes with it). A window that cannot own the queue does
  // not start.
  auto owned = own_queue(dir);
  if (!owned) {
    try_write_stderr(std::string(texts::start_failed) + ": " + owned.error().text() + "\n");
    return kStartFailure;
  }
  static std::optional<uploader::QueueLock> queue_lock;
  queue_lock.emplace(std::move(owned).value());
  const auto base_url = choose_base_url(args, std::getenv("MAVREL_SERVER"));

  // The state lives until the process ends: nothing of the program's own tears it down, and the
  // window's end ends the process.
  rt::Runtime* runtime = nullptr;
  try {
    runtime = new rt::Runtime(0, 0, uploader::transfer_lanes());
  } catch (const std::exception& e) {
    try_write_stderr(texts::runtime_failed(e.what()) + "\n");
    return kStartFailure;
  }
  // The queue is restored (each file looked at) while the window is built and its page loads; the
  // page's first calls wait for it. The state lives until the process ends: nothing of the
  // program's own tears it down, and the window's end ends the process.
  CommandsAfterStart commands;
  AppState* state = nullptr;
  std::thread restore([&] {
    pthread_setname_np(pthread_self(), "restore");
    try {
      // The page's first answer holds every item: their texts are made as the queue is restored.
      uploader::UploaderConfig config;
      config.texts_at_restore = true;
      auto backend = make_backend(base_url, dir, *runtime, std::move(config));
      if (const auto& aside = backend.uploader->unreadable_queue())
        try_write_stderr(texts::queue_unreadable(dir / "pc-queue.json", *aside) + "\n");
      state = new AppState{std::move(backend.api), std::move(backend.uploader), runtime};
      keep_state_answer(*state);
    } catch (const std::exception& e) {
      // The window may already be up, waiting for its first answers: start-up ends here.
      try_write_stderr(std::string(e.what()) + "\n");
      std::fflush(nullptr);
      std::_Exit(kStartFailure);
    }
    commands.start(*state);
  });
  const int code = run_window(commands.handler());
  restore.join();
  // The window is gone, but a save asked for just before (a cancel, a clear) may still wait in the
  // saver: the process ends only once it is on disk, or has failed (the user has been told).
  try {
    (void)runtime->block_on(state->uploader->flush());
  } catch (const std::exception&) {
    // out of memory: the queue file keeps its last save
  }
  return code;
}

}  // namespace mavrel::app
