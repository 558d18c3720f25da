// The window module's one exported function (window_module.h); everything else in it is hidden.
#include "shell/window_module.h"

#include "shell/run_window.h"

#include <type_traits>
#include <utility>

extern "C" __attribute__((visibility("default"))) int mavrel_run_window(const mavrel::shell::AppInfo& app,
                                                                       mavrel::shell::CommandHandler handler,
                                                                       mavrel::shell::PathText path_text,
                                                                       std::string_view start_failed) {
  return mavrel::shell::run_window(app, std::move(handler), std::move(path_text), start_failed);
}

// The entry has the type the program looks it up as.
static_assert(std::is_same_v<decltype(mavrel_run_window), mavrel::shell::WindowModuleEntry>);
