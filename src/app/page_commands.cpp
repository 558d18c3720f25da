#include "app/page_commands.h"

#include "app/app_state.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace mavrel::app {

PageCommands page_commands(const AppState& state) {
  return [state = AppState(state)](const std::string& name, const std::string& args, Responder respond) mutable {
    // The shell has read the call: its arguments are an object.
    dispatch_command(state, name, nlohmann::json::parse(args, nullptr, false), std::move(respond));
    return true;
  };
}

}  // namespace mavrel::app
