#pragma once
// The windowed start-up once the application state exists: the shell with its dialog component,
// state and command handler; the application description, built on a thread of its own with an
// 8 MiB stack; the window; its event loop.
#include "app/app_state.h"
#include "shell/shell.h"

namespace mavrel::shell {

// Never returns. When the window closes the process ends with exit code 0; when start-up fails
// the failure is written to standard error and the process ends with exit code 101.
[[noreturn]] void run_window(app::AppState state, CommandHandler handler);

// Builds the description on a new thread with an 8 MiB stack and waits for it.
Result<AppDescription, std::string> build_description_on_own_thread(const AssetTable& assets);

}  // namespace mavrel::shell
