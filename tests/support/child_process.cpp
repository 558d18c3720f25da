/*
 * Starts child processes for tests in two ways. run_child spawns a program with posix_spawn, reads
 * its standard output and error through two pipes until both reach end of file or a time limit
 * passes, then reaps it and reports its status and resource use. SelfChild forks and re-executes
 * the running test binary with one gtest filter and extra environment entries. SelfChild caches
 * the wait status it collects, so poll, wait, kill_now and the destructor share it and reap the
 * child only once.
 */
#include "support/child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mavrel::testing {
namespace {

// Builds the null-terminated pointer array that exec-style calls take; the pointers borrow from v,
// so v must outlive the result unchanged. {"a","b"} gives three entries: "a", "b", nullptr.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& args, const ChildOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output is closed, opened on an existing file (O_WRONLY without O_CREAT), or piped;
  // standard error is always piped. Both pipes are close-on-exec, so the child keeps only the ends
  // that dup2 places on descriptors 1 and 2.
  if (options.close_stdout) {
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  } else if (!options.stdout_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdout_path.c_str(), O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  auto argv = c_strings(args);
  auto envp = c_strings(options.env);
  pid_t pid = 0;
  // args.at(0) throws on empty args; posix_spawn does not search PATH, so args[0] must be a path.
  const int rc = ::posix_spawn(&pid, args.at(0).c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent closes its write ends right after spawning, so a read end reports end of file once
  // the child closes its copy; otherwise the loop could only stop at the deadline.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("posix_spawn failed");
  }

  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // open counts pipes not yet at end of file; the loop ends when it reaches 0, at the deadline, or
  // when poll fails with anything but EINTR.
  int open = 2;
  bool ended = false;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      result.killed_at_limit = true;
      break;
    }
    if (options.end_when && !ended && options.end_when()) {
      ::kill(pid, options.end_signal);
      ended = true;
    }
    const bool watching = options.end_when && !ended;
    // While end_when is still watched, poll waits at most 10 ms so the predicate is rechecked
    // often; with 5000 ms left it waits 10 ms, or the full 5000 ms once the signal was sent.
    const int n = ::poll(fds, 2, static_cast<int>(watching ? std::min<long>(left.count(), 10) : left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      // A read of 0 (end of file) or an error other than EINTR closes that stream; fd -1 makes
      // poll ignore the entry from then on.
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
        // on_stderr receives the whole standard error gathered so far, not just the new chunk.
        if (i == 1 && options.on_stderr) options.on_stderr(result.err);
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }

  int status = 0;
  struct rusage usage {};
  // Blocks until the child ends, retrying on EINTR; this also reaps a child killed at the limit,
  // and usage gets its resource figures.
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.max_rss_kib = usage.ru_maxrss;
  // ru_oublock counts output blocks, scaled here to bytes: 8 blocks give 4096.
  result.write_bytes = static_cast<std::uint64_t>(usage.ru_oublock) * 512;
  // exit_code stays -1 and signal 0 unless the matching test holds.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

SelfChild::SelfChild(const std::string& test, const std::vector<std::pair<std::string, std::string>>& vars) {
  // Everything the child needs is made before fork: only exec follows it.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  // vars are appended after the inherited entries rather than replacing them.
  for (const auto& [name, value] : vars) envs.push_back(name + "=" + value);
  const std::vector<char*> envp = c_strings(envs);
  const std::string exe = "/proc/self/exe";
  // /proc/self/exe runs this same binary again; the filter limits the child to the one test.
  const std::vector<std::string> args = {exe, "--gtest_filter=" + test};
  const std::vector<char*> argv = c_strings(args);
  pid_ = ::fork();
  // In the child only execve runs; _exit(127) reports that it failed.
  if (pid_ == 0) {
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork");
}

SelfChild::~SelfChild() {
  // An unreaped child is killed and waited for, so no process outlives the object.
  if (!status_) (void)kill_now();
}

std::optional<int> SelfChild::poll() {
  int st = 0;
  // WNOHANG returns at once; status_ is filled only when waitpid reports this pid, and once set it
  // is returned without calling waitpid again.
  if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
  return status_;
}

int SelfChild::kill_now() {
  // A child already reaped is not signalled, so a reused pid is not hit.
  if (!status_) ::kill(pid_, SIGKILL);
  return wait();
}

int SelfChild::wait() {
  int st = 0;
  // Retries only on EINTR; any other failure records -1 so the loop ends.
  while (!status_) {
    if (::waitpid(pid_, &st, 0) == pid_) {
      status_ = st;
    } else if (errno != EINTR) {
      status_ = -1;
    }
  }
  return *status_;
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace mavrel::testing
