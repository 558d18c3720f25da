#pragma once
// The fake service wired to the fake object store, as UploadEnv wires them, for tests and tools
// that have a service and a store of their own and need no engine (implemented in upload_env.cpp).
#include "support/fake_service.h"
#include "support/fake_store.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mavrel::testing {

// Hooks that make the service hand out the store's URLs and multipart uploads, and list what the
// store really holds.
StoreHooks store_hooks(FakeStore& store);
// The signed-in user and the store wiring of UploadEnv, for a service and store of one's own
// (the process-kill test's parent side). Returns the session cookie.
std::string wire_service(FakeService& service, FakeStore& store);
// Overwrites the file's first bytes in place and moves its modification time on, as an editor
// saving over it would (later for certain, however coarse the file system's clock).
void rewrite_start(const std::filesystem::path& file);
// The content make_file writes, for checks.
void fill_block(std::vector<char>& block, std::uint64_t block_index, std::uint32_t seed);

}  // namespace mavrel::testing
