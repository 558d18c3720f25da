#include "app/page_commands.h"

#include "app/app_state.h"
#include "app/arg_reader.h"

#include <deque>
#include <mutex>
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

struct CommandsAfterStart::Shared {
  struct Call {
    std::string name;
    std::string args;
    Responder respond;
  };
  std::mutex m;
  PageCommands commands;  // set once by start, under m
  bool started = false;   // set only once nothing waits any more, under m
  std::deque<Call> waiting;
};

CommandsAfterStart::CommandsAfterStart() : shared_(std::make_shared<Shared>()) {}

PageCommands CommandsAfterStart::handler() const {
  return [shared = shared_](const std::string& name, const std::string& args, Responder respond) {
    PageCommands* commands = nullptr;
    {
      std::lock_guard lock(shared->m);
      if (!shared->started) {
        shared->waiting.push_back({name, args, std::move(respond)});
        return true;
      }
      commands = &shared->commands;  // never changes once started
    }
    return (*commands)(name, args, std::move(respond));
  };
}

void CommandsAfterStart::start(const AppState& state) {
  {
    std::lock_guard lock(shared_->m);
    shared_->commands = page_commands(state);
  }
  for (;;) {
    std::deque<Shared::Call> calls;
    {
      std::lock_guard lock(shared_->m);
      if (shared_->waiting.empty()) {
        shared_->started = true;
        return;
      }
      calls.swap(shared_->waiting);
    }
    // Calls that come meanwhile wait behind these, as `started` is still false.
    for (auto& c : calls) shared_->commands(c.name, c.args, std::move(c.respond));
  }
}

}  // namespace mavrel::app
