#pragma once
// The root certificate authorities built into the program (PEM text), assembled in at build time.
#include <cstdint>
#include <string_view>

extern "C" const char mavrel_ca_bundle[];
extern "C" const std::uint64_t mavrel_ca_bundle_size;

namespace mavrel::net {

inline std::string_view ca_bundle() { return {mavrel_ca_bundle, static_cast<std::size_t>(mavrel_ca_bundle_size)}; }

}  // namespace mavrel::net
