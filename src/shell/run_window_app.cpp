// Kept apart from run_window.cpp so that code using only the shell (its tests) does not need the
// command dispatcher.
#include "shell/run_window.h"

namespace mavrel::shell {

CommandHandler dispatcher() {
  return [](app::AppState& s, const std::string& name, const nlohmann::json& args, app::Responder respond) {
    app::dispatch_command(s, name, args, std::move(respond));
    return true;  // the dispatcher rejects the names it does not know itself
  };
}

int run_window(app::AppState& state) { return run_window_with(state, dispatcher()); }

}  // namespace mavrel::shell
