#pragma once
// The page's commands as the window shell takes them: the dispatcher over one application state,
// behind the shell's narrow handler (a command's name, its arguments as JSON text, a responder).
// The window shell is not part of this library; the executable hands this handler to it.
#include "app/app_state.h"

#include <functional>
#include <string>

namespace mavrel::app {

// The same type as shell::CommandHandler: true when the name was taken (the dispatcher takes every
// name and rejects those it does not know itself).
using PageCommands = std::function<bool(const std::string& name, const std::string& args, Responder respond)>;

// dispatch_command over a copy of `state` (its parts are shared).
PageCommands page_commands(const AppState& state);

}  // namespace mavrel::app
