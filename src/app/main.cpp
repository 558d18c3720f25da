#include "app/app_main.h"
#include "app/shell_texts.h"
#include "app/std_streams.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef MAVREL_HAVE_SHELL
namespace mavrel::shell {
// The window shell's entry (src/shell): see RunWindow in app/app_main.h.
int run_window(mavrel::app::AppState& state);
}  // namespace mavrel::shell
#endif

int main(int argc, char** argv) {
#ifdef MAVREL_HAVE_SHELL
  const int code = mavrel::app::app_main(argc, argv, mavrel::shell::run_window);
#else
  const int code = mavrel::app::app_main(argc, argv, [](mavrel::app::AppState&) {
    mavrel::app::try_write_stderr(std::string(mavrel::app::texts::start_failed) + ": this build has no window\n");
    return 101;
  });
#endif
  // The process ends here, without tearing down what still runs (transfers stop with it; the queue
  // file already holds its last save).
  std::fflush(nullptr);
  std::_Exit(code);
}
