#pragma once
// The folder that holds the program's settings, session and queue files.
#include <filesystem>

namespace mavrel::platform {

// $XDG_CONFIG_HOME/Mavrel, else $HOME/.config/Mavrel, else ./Mavrel (relative to the working
// folder) when neither variable gives an absolute path. Does not create the folder.
std::filesystem::path config_dir();

// The same rule over given variable values (null when unset), for callers that already hold them.
std::filesystem::path config_dir_from(const char* xdg_config_home, const char* home);

}  // namespace mavrel::platform
