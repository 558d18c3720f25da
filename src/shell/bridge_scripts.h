#pragma once
// The scripts that the shell puts into the page (ui/bridge.js and what adds to it), built into the
// executable as they are. They are not page files: the page's origin does not serve them.
#include <span>
#include <string_view>

namespace mavrel::shell {

struct ScriptFile {
  std::string_view key;   // the file's name in the page folder, with a leading "/"
  std::string_view text;  // its bytes
};

// Written by the build from ui/ (cmake/embed.cmake), in the order the page gets them.
std::span<const ScriptFile> bridge_scripts();

}  // namespace mavrel::shell
