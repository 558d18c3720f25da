/*
 * Fills the buffer from OpenSSL's generator in pieces, because RAND_bytes takes its count as an
 * int.
 */
#include "platform/random.h"

#include <openssl/rand.h>

#include <climits>

namespace mavrel::platform {

bool random_bytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // A request of INT_MAX + 5 bytes goes as INT_MAX bytes, then 5.
    const int chunk = n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) return false;
    p += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
  return true;
}

}  // namespace mavrel::platform
