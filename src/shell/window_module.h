#pragma once
// The window as a module of its own (mavrel-window.so, beside the executable): the shell and the
// desktop libraries it links are loaded only by a process that opens the window, so the
// command-line mode starts without them. The module exports one function, named
// kWindowModuleEntry, of type WindowModuleEntry: run_window (run_window.h) behind a C name.
#include "shell/shell.h"

#include <string_view>

namespace mavrel::shell {

// The module's file name, in the executable's own folder.
inline constexpr const char* kWindowModuleFile = "mavrel-window.so";
inline constexpr const char* kWindowModuleEntry = "mavrel_run_window";

using WindowModuleEntry = int(const AppInfo& app, CommandHandler handler, PathText path_text,
                              std::string_view start_failed);

}  // namespace mavrel::shell
