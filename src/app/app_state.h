#pragma once
// The one application state, and the seam between the command dispatcher and the window shell.
#include "api/api_client.h"
#include "common/result.h"
#include "rt/runtime.h"
#include "uploader/uploader.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace mavrel::app {

struct AppState {
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<uploader::Uploader> uploader;
  rt::Runtime* runtime = nullptr;  // runs the asynchronous commands; outlives every call
};

// Answers one command call exactly once, from any thread: the answer as compact JSON text, or a
// rejection text.
using Responder = std::function<void(Result<std::string, std::string>)>;

// Runs one command of the page. Synchronous commands answer before it returns; asynchronous ones
// answer later from the run time. Unknown names are rejected with the shell's text.
void dispatch_command(AppState& state, const std::string& name, const nlohmann::json& args, Responder respond);

}  // namespace mavrel::app
