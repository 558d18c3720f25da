#include "app/app_main.h"
#include "shell/run_window.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const int code = mavrel::app::app_main(argc, argv, mavrel::shell::run_window);
  // The process ends here, without tearing down what still runs (transfers stop with it; the queue
  // file already holds its last save).
  std::fflush(nullptr);
  // A window closed by a signal ends by that signal, as it would have without us, once the queue
  // is saved.
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    if (code == mavrel::shell::kEndedBySignal + sig) {
      std::signal(sig, SIG_DFL);
      std::raise(sig);
    }
  }
  std::_Exit(code);
}
