#pragma once
// The windowed start-up once the application state exists: the shell with its dialog component,
// state and command handler; the application description, built on a thread of its own with an
// 8 MiB stack; the window; its event loop.
#include "app/app_state.h"
#include "shell/shell.h"

namespace mavrel::shell {

// What run_window returns, plus the signal's number, when SIGTERM, SIGINT or SIGHUP closed the
// window (the caller ends the process by that signal once the queue is saved).
inline constexpr int kEndedBySignal = 128;

// The window of the program, with dispatch_command as the handler of the page's commands. Returns
// the process exit code: 0 once the window has closed; kEndedBySignal plus the signal when a
// signal closed it; 101 when start-up fails, after writing the failure to standard error.
int run_window(app::AppState& state);

// dispatch_command as the shell's command handler.
CommandHandler dispatcher();

// The window with any command handler.
int run_window_with(app::AppState& state, CommandHandler handler);

// Builds the description on a new thread with an 8 MiB stack and waits for it.
Result<AppDescription, std::string> build_description_on_own_thread(const AssetTable& assets);

}  // namespace mavrel::shell
