#pragma once
// The program's main: the command-line upload mode when any argument is "--upload", otherwise the
// window over the one application state.
#include "app/page_commands.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mavrel::app {

// The window, supplied by the executable (the window shell is not part of this library). Given
// the page's commands (page_commands.h), which wait for the application state while start-up
// still restores the queue, it builds the window and runs the event loop until the window closes.
// It returns the process exit code: 0 after the window closed; 101 after writing its message to
// standard error when the window cannot be built ("error al arrancar Mavrel: ...").
using RunWindow = std::function<int(PageCommands)>;

// Runs the program and returns the process exit code: the command-line mode's code, the
// window's, or 101 when start-up cannot continue (an argument that is not UTF-8, a client that
// cannot be built).
int app_main(int argc, char** argv, const RunWindow& run_window);

// The base URL of windowed mode: the argument after the first "--server" (taken verbatim, even
// empty), else the MAVREL_SERVER value when set and valid UTF-8 (`env_server`, null when unset),
// else the built-in default.
std::string choose_base_url(const std::vector<std::string>& args, const char* env_server);

}  // namespace mavrel::app
