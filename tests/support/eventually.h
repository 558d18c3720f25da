#pragma once
// Waiting in tests for what background work makes true. The bound only ends a hang: a loaded
// machine may take long, so it is far above any time the condition normally needs.
#include <chrono>
#include <thread>

namespace mavrel::testing {

inline constexpr std::chrono::seconds kEventuallyBound{60};

// Polls the condition until it holds; false when the bound passed first.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds bound = kEventuallyBound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace mavrel::testing
