// The tests' main. Every test process gets folders of its own as its home and as its XDG data,
// configuration and cache folders, so that nothing a test does (a session key, a configuration
// folder, a cache of the web view) reaches the user's real ones; the children it starts inherit
// them. A test process started by another one keeps its parent's folders.
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

constexpr const char* kPrivateHome = "MAVREL_TEST_PRIVATE_HOME";

}  // namespace

int main(int argc, char** argv) {
  std::optional<mavrel::testing::TempDir> home;
  if (std::getenv(kPrivateHome) == nullptr) {
    home.emplace("mavrel-test-home");
    const std::filesystem::path& h = home->path();
    // The X server's credentials stay where the real home keeps them.
    if (std::getenv("XAUTHORITY") == nullptr) {
      if (const char* real = std::getenv("HOME"); real && *real == '/')
        ::setenv("XAUTHORITY", (std::filesystem::path(real) / ".Xauthority").c_str(), 1);
    }
    for (const char* sub : {"data", "config", "cache", "state"}) std::filesystem::create_directories(h / sub);
    ::setenv("HOME", h.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (h / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (h / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (h / "cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (h / "state").c_str(), 1);
    ::setenv(kPrivateHome, h.c_str(), 1);
    // The web view's processes may outlive this one by a moment; a shader cache they wrote into
    // the folder then would keep it from being removed.
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
  }
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
