#pragma once
// The page's commands as the window shell takes them: the dispatcher over one application state,
// behind the shell's narrow handler (a command's name, its arguments as JSON text, a responder).
// The window shell is not part of this library; the executable hands this handler to it.
#include "common/result.h"

#include <functional>
#include <memory>
#include <string>

namespace mavrel::app {

struct AppState;

// The same type as shell::CommandHandler (its responder is app::Responder): true when the name was
// taken, which the dispatcher does for every name (it rejects those it does not know itself).
using PageCommands = std::function<bool(const std::string& name, const std::string& args,
                                        std::function<void(Result<std::string, std::string>)> respond)>;

// dispatch_command over a copy of `state` (its parts are shared).
PageCommands page_commands(const AppState& state);

// The page's commands while start-up is still building the application state (restoring a long
// queue takes a while), so that the window and its page come up meanwhile. A call made before
// `start` waits; once the state is given, the waiting calls go to the dispatcher in the order they
// came, and later calls go straight through behind them.
class CommandsAfterStart {
 public:
  CommandsAfterStart();
  // Takes calls at once, on any thread.
  PageCommands handler() const;
  // Once. The waiting calls are dispatched on the caller's thread before it returns.
  void start(const AppState& state);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace mavrel::app
