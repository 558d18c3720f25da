#include "app/page_commands.h"

#include "app/app_state.h"
#include "app/arg_reader.h"

#include <utility>

namespace mavrel::app {

PageCommands page_commands(const AppState& state) {
  return [state = AppState(state)](const std::string& name, const std::string& args, Responder respond) mutable {
    // The shell has read the call: its arguments are an object. Parsed apart, so that this file
    // needs no JSON library beside the engine's headers.
    dispatch_command(state, name, *parse_args(args), std::move(respond));
    return true;
  };
}

}  // namespace mavrel::app
