#pragma once
// The command-line upload mode: sign in (or reuse the stored session), queue the given paths,
// show progress on standard error, write the report on standard output, and end with a code.
#include "rt/runtime.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mavrel::uploader {
struct StateSnapshot;
}

namespace mavrel::app {

// Exit codes of the mode.
inline constexpr int kCliOk = 0;
inline constexpr int kCliItemErrors = 1;
inline constexpr int kCliNotSignedIn = 2;  // also when the uploads stopped because the session ran out
// Another process owns the queue of the configuration folder, or its lock cannot be taken at all.
inline constexpr int kCliQueueBusy = 3;
// The queue as the run left it is not on disk (its last save failed): a later run would not find it.
inline constexpr int kCliNotSaved = 4;
// A start-up that cannot continue (run time, HTTP client, or a stream that cannot be written).
inline constexpr int kStartFailure = 101;

// The options, each from its first occurrence anywhere in the argument list (element 0, the
// program's path, included). Values are taken unchanged, even when they begin with "--".
struct CliOptions {
  // The arguments after the first "--upload", up to the first one that begins with "--".
  std::vector<std::string> paths;
  std::optional<std::string> server;  // the argument after the first "--server"
  bool login_given = false;           // "--login" is present
  std::optional<std::pair<std::string, std::string>> login;  // its two values, when both follow
  std::optional<std::string> dest;    // the argument after the first "--dest"
};

CliOptions parse_cli_options(const std::vector<std::string>& args);

// The speed as the progress line shows it: the fraction dropped, a negative value or NaN as 0,
// a value beyond the 64-bit range as the largest count; then "N bytes", "1.2 MB", ... and "/s".
std::string format_speed(double bytes_per_second);

// The progress line of a tick: "\r{active} en curso · {speed}/s · {route}" and 8 blanks, with
// "sin respuesta del servidor desde hace {N} s · " before the route while the snapshot says so.
std::string progress_line(const uploader::StateSnapshot& snap);

// Builds the mode's run time, drives run_cli on the calling thread until it ends, shuts the run
// time down and returns the exit code (0, 1, 2, 3, 4, or 101 when start-up cannot continue). A
// SIGTERM, SIGINT or SIGHUP once the queue is open has the queue saved and ends the process by
// that signal.
int run_cli_blocking(std::vector<std::string> args);

// The mode itself; the Uploader's worker and transfers run on `runtime`.
rt::Task<int> run_cli(std::vector<std::string> args, rt::Runtime& runtime);

}  // namespace mavrel::app
