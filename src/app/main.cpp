#include "app/app_main.h"
#include "shell/run_window.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const int code = mavrel::app::app_main(argc, argv, mavrel::shell::run_window);
  // The process ends here, without tearing down what still runs (transfers stop with it; the queue
  // file already holds its last save).
  std::fflush(nullptr);
  std::_Exit(code);
}
