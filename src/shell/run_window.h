#pragma once
// The windowed run of an application: its description, built on a thread of its own with an 8 MiB
// stack; the window with the given handler of the page's commands; its event loop.
#include "shell/app_description.h"
#include "shell/shell.h"

#include <string_view>

namespace mavrel::shell {

// What run_window returns, plus the signal's number, when SIGTERM, SIGINT or SIGHUP closed the
// window (the caller ends the process by that signal once the queue is saved).
inline constexpr int kEndedBySignal = 128;

// The window of the application `app`, until it closes. Returns the process exit code: 0 once the
// window has closed; kEndedBySignal plus the signal when a signal closed it; 101 when start-up
// fails, after writing the failure to standard error (a window that cannot be built as
// `start_failed`, ": " and why).
int run_window(const AppInfo& app, CommandHandler handler, PathText path_text, std::string_view start_failed);

// Builds the description of `app` on a new thread with an 8 MiB stack and waits for it.
Result<AppDescription, std::string> build_description_on_own_thread(const AppInfo& app, const AssetTable& assets);

}  // namespace mavrel::shell
