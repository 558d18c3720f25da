// The executable: the program's main (src/app) with the window shell (src/shell), joined here.
#include "app/app_main.h"
#include "app/page_commands.h"
#include "app/shell_texts.h"
#include "shell/run_window.h"
#include "uploader/path_text.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

int main(int argc, char** argv) {
  using namespace mavrel;
  const int code = app::app_main(argc, argv, [](app::PageCommands commands) {
    return shell::run_window(std::move(commands), uploader::pathtext::path_to_text, app::texts::start_failed);
  });
  // The process ends here, without tearing down what still runs (transfers stop with it; the queue
  // file already holds its last save).
  std::fflush(nullptr);
  // A window closed by a signal ends by that signal, as it would have without us, once the queue
  // is saved.
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    if (code == shell::kEndedBySignal + sig) {
      std::signal(sig, SIG_DFL);
      std::raise(sig);
    }
  }
  std::_Exit(code);
}
