#pragma once

namespace mavrel::app {

// The program's main: the command-line upload mode when any argument is "--upload", otherwise the
// window. Returns the process exit code.
int app_main(int argc, char** argv);

}  // namespace mavrel::app
