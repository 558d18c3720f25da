#pragma once
// Pseudo-random numbers for tests that try many cases: SplitMix64, the same sequence for a seed on
// every machine. <random>'s engines would cost some 11,000 lines of header in each such test.
#include <cstdint>

namespace mavrel::testing {

class Rng {
 public:
  using result_type = std::uint64_t;
  explicit Rng(std::uint64_t seed) : state_(seed) {}

  std::uint64_t operator()() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // A number from lo to hi, both included (lo <= hi).
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + (*this)() % (hi - lo + 1); }

  // A uniform random bit generator, for the standard algorithms.
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type{0}; }

 private:
  std::uint64_t state_;
};

}  // namespace mavrel::testing
