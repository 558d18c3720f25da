/*
 * Runs the application's window to its end and turns the outcome into an exit code. The
 * description is built first on its own thread, then the Application, SIGTERM, SIGINT and SIGHUP
 * are routed to a normal close, and the event loop runs until the window goes. A failure prints to
 * stderr and gives 101.
 */
#include "shell/run_window.h"

#include <glib-unix.h>
#include <pthread.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

namespace mavrel::shell {
namespace {

constexpr size_t kDescriptionStack = 8 * 1024 * 1024;

struct DescriptionJob {
  const AppInfo* app;
  const AssetTable* assets;
  std::optional<Result<AppDescription, std::string>> result;
};

void* build_description(void* arg) {
  auto* job = static_cast<DescriptionJob*>(arg);
  // No exception leaves the thread's start routine: bad_alloc ends the process, and any other
  // std::exception becomes an error result with its what() text.
  try {
    job->result.emplace(build_app_description(*job->app, *job->assets));
  } catch (const std::bad_alloc&) {
    std::abort();  // out of memory: the process ends at once
  } catch (const std::exception& e) {
    job->result.emplace(err(std::string(e.what())));
  }
  return nullptr;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  return 101;
}

}  // namespace

Result<AppDescription, std::string> build_description_on_own_thread(const AppInfo& app, const AssetTable& assets) {
  DescriptionJob job{&app, &assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kDescriptionStack);
  pthread_t thread;
  // rc holds the code of the first step that fails, from setting the stack size or from creating
  // the thread.
  if (rc == 0) rc = pthread_create(&thread, &attr, &build_description, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return err("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)));
  // job lives in this frame and the thread writes its result there, so the join must come before
  // job is read or goes out of scope.
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result)
    return err("the application description failed during its creation" +
               (job.result ? ": " + job.result->error() : std::string()));
  return std::move(*job.result).value();
}

int run_window(const AppInfo& app, CommandHandler handler, PathText path_text, std::string_view start_failed) {
  auto description = build_description_on_own_thread(app, embedded_assets());
  if (!description) return fail(description.error());
  auto application =
      Builder().invoke_handler(std::move(handler)).path_text(std::move(path_text)).build(std::move(description).value());
  if (!application) return fail(std::string(start_failed) + ": " + application.error());
  // A signal that asks the program to end closes the window as the user would, so that what
  // follows the window's end (the last save of the queue) still runs.
  struct Watch {
    Application* app;
    int sig;
    int* closed_by;  // the first signal that came
  };
  int closed_by = 0;
  // The watches stay in a fixed array for the whole loop because each source keeps a pointer to
  // its element; the sources are removed before the array goes.
  std::array<Watch, 3> watches{{{application->get(), SIGTERM, &closed_by},
                                {application->get(), SIGINT, &closed_by},
                                {application->get(), SIGHUP, &closed_by}}};
  std::vector<guint> sources;
  for (auto& w : watches) {
    const auto on_signal = +[](gpointer data) -> gboolean {
      const auto* w = static_cast<const Watch*>(data);
      // Only the first signal closes the window and is recorded; the source stays, so SIGINT then
      // SIGTERM ends with kEndedBySignal plus SIGINT's number.
      if (*w->closed_by == 0) {
        *w->closed_by = w->sig;
        w->app->close();
      }
      return G_SOURCE_CONTINUE;
    };
    sources.push_back(g_unix_signal_add(w.sig, on_signal, &w));
  }
  (*application)->run_event_loop();
  for (const guint id : sources) g_source_remove(id);
  if (closed_by != 0) return kEndedBySignal + closed_by;
  return 0;  // the window is closed: the caller ends the process
}

}  // namespace mavrel::shell
