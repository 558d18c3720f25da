#pragma once
// The page's commands as the window shell takes them: the dispatcher over one application state,
// behind the shell's narrow handler (a command's name, its arguments as JSON text, a responder).
// The window shell is not part of this library; the executable hands this handler to it.
#include "common/result.h"

#include <functional>
#include <string>

namespace mavrel::app {

struct AppState;

// The same type as shell::CommandHandler (its responder is app::Responder): true when the name was
// taken, which the dispatcher does for every name (it rejects those it does not know itself).
using PageCommands = std::function<bool(const std::string& name, const std::string& args,
                                        std::function<void(Result<std::string, std::string>)> respond)>;

// dispatch_command over a copy of `state` (its parts are shared).
PageCommands page_commands(const AppState& state);

}  // namespace mavrel::app
