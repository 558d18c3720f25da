#pragma once
// The pieces of the command dispatcher that other parts of the program and the tests reach.
#include "uploader/uploader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mavrel::app {

// The add_paths command's work on the pool for blocking work: each text becomes a local path
// unchanged, and the Uploader queues them. Returns the number of items added.
std::uint64_t add_paths_job(std::shared_ptr<uploader::Uploader> uploader, std::vector<std::string> paths);

// True for the names of the application's 15 commands (exact, case-sensitive).
bool is_command(std::string_view name);

}  // namespace mavrel::app
