#pragma once
// The one application state, and the seam between the command dispatcher and the window shell.
#include "api/api_client.h"
#include "common/result.h"
#include "rt/runtime.h"
#include "uploader/uploader.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mavrel::app {

// The text of the last get_state answer, kept once the state has stood still between two calls:
// the page asks every 400 ms, and an idle queue of thousands of items is then answered without
// being written again. While the state keeps changing nothing is copied.
struct KeptState {
  std::mutex m;
  uploader::Uploader::StateStamp stamp;  // of the last answer
  std::optional<std::string> text;       // that answer's text, once kept
};

struct AppState {
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<uploader::Uploader> uploader;
  rt::Runtime* runtime = nullptr;  // runs the asynchronous commands; outlives every call
  std::shared_ptr<KeptState> kept_state = std::make_shared<KeptState>();  // shared by copies
};

// Answers one command call exactly once, from any thread: the answer as compact JSON text, or a
// rejection text.
using Responder = std::function<void(Result<std::string, std::string>)>;

// Writes the answer of get_state now and keeps it, as if the state had stood still since: the
// window's start does so on its restore thread, so that the page's first poll of a long queue finds
// its answer made. A state that changes before that poll is written again then, as always.
void keep_state_answer(AppState& state);

// Runs one command of the page. Synchronous commands answer before it returns; asynchronous ones
// answer later from the run time. Unknown names are rejected with the shell's text.
void dispatch_command(AppState& state, const std::string& name, const nlohmann::json& args, Responder respond);

}  // namespace mavrel::app
