#pragma once
// The program's one source of unpredictable bytes (item ids, key material, nonces): OpenSSL's
// generator, seeded by the operating system.
#include <cstddef>

namespace mavrel::platform {

// Fills `out` with `n` unpredictable bytes. False when the generator fails (it is not expected
// to); `out` is then unspecified.
bool random_bytes(void* out, std::size_t n);

}  // namespace mavrel::platform
