#pragma once
// The JSON texts of the service client's request bodies: compact, keys in byte order, non-ASCII as
// UTF-8, and text that is not UTF-8 sent with replacement characters rather than failing. Built
// apart from the client's coroutines (g++ 12 mishandles braced lists holding string literals
// inside a coroutine body), and apart from its network code.
#include "api/records.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mavrel::api {

std::string login_body(std::string email, std::string password);
std::string mkdir_body(std::string parent, std::string name);
std::string init_body(std::string dest_dir, std::string name, std::string content_type, std::uint64_t size,
                      bool accelerate);
std::string complete_body(std::string key, std::string upload_id, std::vector<CompletedPart> parts);
std::string abort_body(std::string key, std::string upload_id);

}  // namespace mavrel::api
