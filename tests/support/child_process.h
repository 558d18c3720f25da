#pragma once
// Runs a program as a child process with an environment of the test's choosing and collects what
// it writes, so that tests can drive the executable the way a terminal would.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mavrel::testing {

struct ChildResult {
  int exit_code = -1;        // the code given to exit(), or -1 when the child did not exit normally
  int signal = 0;            // the signal that ended it, if one did
  bool killed_at_limit = false;
  std::string out;           // everything written to standard output
  std::string err;           // everything written to standard error
  long max_rss_kib = 0;      // the child's peak resident memory
  std::uint64_t write_bytes = 0;  // what the child had written to storage (in 512-byte blocks)
};

struct ChildOptions {
  std::vector<std::string> env;          // the whole environment, "NAME=value" each
  bool close_stdout = false;             // start the child without a standard output
  std::filesystem::path stdout_path;     // send standard output to this file instead (e.g. /dev/full)
  std::filesystem::path cwd;             // the child's working folder; empty: the test's own
  // Called on the test's thread with everything written to standard error so far, each time more
  // arrives, so that a test can react to the child's progress while it runs.
  std::function<void(const std::string& err_so_far)> on_stderr;
  // Checked every few milliseconds while the child runs; once it holds, the child is sent SIGTERM
  // (how a test ends a window, which never ends by itself).
  std::function<bool()> end_when;
  int end_signal = 15;                   // what end_when sends: SIGTERM, or SIGKILL for a crash
  std::chrono::seconds limit{120};       // safety bound: the child is killed after this long
};

// args[0] is the program to run (a path) and becomes the child's argv[0].
ChildResult run_child(const std::vector<std::string>& args, const ChildOptions& options);

// This test program started again as a child process that runs one of its tests (`test`, as
// "Suite.Name"), with `vars` added to its environment: how a test runs the engine in a process
// that it can kill. A child still running when this goes is killed (SIGKILL) and reaped.
class SelfChild {
 public:
  SelfChild(const std::string& test, const std::vector<std::pair<std::string, std::string>>& vars);
  ~SelfChild();
  SelfChild(const SelfChild&) = delete;
  SelfChild& operator=(const SelfChild&) = delete;

  // The wait status once the child has ended, or nothing while it runs.
  std::optional<int> poll();
  // Kills the child (SIGKILL) and answers its wait status.
  int kill_now();
  // Waits for the child to end by itself: its wait status.
  int wait();

 private:
  int pid_ = -1;
  std::optional<int> status_;
};

// The value of an environment variable; empty when it is not set.
std::string env_or_empty(const char* name);

}  // namespace mavrel::testing
