#pragma once
// The window on the built-in page for tests and benchmarks, built as start-up builds it, without
// the JSON library (support/ui_harness.h adds the page's answers as JSON).
#include "app/window_app.h"
#include "shell/run_window.h"
#include "shell/shell.h"
#include "support/window_driver.h"
#include "uploader/path_text.h"

#include <filesystem>
#include <memory>
#include <string>

namespace mavrel::testing {

// The window on the built-in page, built as start-up builds it, with the given handler of the
// page's commands; the text of what failed when it cannot be built. GTK's connection to the
// display is opened first, waiting out a server too busy to take it for a moment.
inline Result<std::unique_ptr<shell::Application>, std::string> build_window(shell::CommandHandler handler) {
  open_display();
  auto description = shell::build_description_on_own_thread(app::window_app(), shell::embedded_assets());
  if (!description) return err(std::move(description).error());
  return shell::Builder()
      .invoke_handler(std::move(handler))
      .path_text(uploader::pathtext::path_to_text)
      .build(std::move(description).value());
}

// Where window tests leave their snapshots: in the build folder, so that the normal and the
// sanitizer build can run their tests at the same time.
inline std::filesystem::path artifacts_dir() {
  auto dir = std::filesystem::path(MAVREL_ARTIFACTS_DIR);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace mavrel::testing
