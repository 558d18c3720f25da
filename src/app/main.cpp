// The executable: the program's main (src/app) with the window shell (src/shell), joined here. The
// shell is a module beside the executable (shell/window_module.h), loaded only when the window
// opens: the command-line mode never maps GTK, WebKit and the desktop libraries below them, whose
// loading and binding took most of its start-up.
#include "app/app_main.h"
#include "app/cli.h"
#include "app/page_commands.h"
#include "app/texts.h"
#include "app/window_app.h"
#include "shell/run_window.h"
#include "shell/window_module.h"
#include "uploader/path_text.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <dlfcn.h>
#include <limits.h>
#include <sys/auxv.h>
#include <unistd.h>

namespace {

using namespace mavrel;

// The folder of the running executable, with its final '/'; empty when it cannot be told.
std::string own_folder() {
  std::string path;
  char buf[PATH_MAX];
  if (const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf); n > 0 && static_cast<std::size_t>(n) < sizeof buf)
    path.assign(buf, static_cast<std::size_t>(n));
  else if (const auto* exec = reinterpret_cast<const char*>(::getauxval(AT_EXECFN)); exec != nullptr)
    path = exec;  // the path it was started by, from the folder it was started in (not changed since)
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

int start_failure(std::string_view why) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(app::texts::start_failed.size()),
               app::texts::start_failed.data(), static_cast<int>(why.size()), why.data());
  std::fflush(stderr);
  return app::kStartFailure;
}

// Loads the window module from the executable's folder (by its full path: never a library search)
// and runs the window of the application (window_app.h). The module's binding is the build's own choice: RTLD_LAZY defers to a module
// linked with -z now (or LD_BIND_NOW), as the dynamic linker would have for the executable.
// The module stays loaded until the process ends.
int run_window(app::PageCommands commands) {
  const std::string folder = own_folder();
  if (folder.empty()) return start_failure("the program's own folder cannot be found");
  const std::string file = folder + shell::kWindowModuleFile;
  void* module = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    return start_failure(why != nullptr ? why : file);
  }
  auto* entry = reinterpret_cast<shell::WindowModuleEntry*>(::dlsym(module, shell::kWindowModuleEntry));
  if (entry == nullptr) return start_failure(file + ": " + shell::kWindowModuleEntry + " is missing");
  return entry(app::window_app(), std::move(commands), uploader::pathtext::path_to_text, app::texts::start_failed);
}

}  // namespace

int main(int argc, char** argv) {
  const int code = app::app_main(argc, argv, run_window);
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
