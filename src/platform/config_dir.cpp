#include "platform/config_dir.h"

#include <cstdlib>

namespace mavrel::platform {
namespace {

// XDG base-directory rules count an empty or relative value as unset.
bool usable(const char* v) { return v != nullptr && v[0] == '/'; }

}  // namespace

std::filesystem::path config_dir_from(const char* xdg_config_home, const char* home) {
  std::filesystem::path base;
  if (usable(xdg_config_home)) {
    base = xdg_config_home;
  } else if (usable(home)) {
    base = std::filesystem::path(home) / ".config";
  } else {
    base = ".";
  }
  return base / "Mavrel";
}

std::filesystem::path config_dir() { return config_dir_from(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")); }

}  // namespace mavrel::platform
