#pragma once
// The engine side of the window benchmark (page_ui_bench.cpp): the service client, the engine and
// the dispatcher over a configuration folder, restored as the program restores them. The engine's
// headers (and Asio's with them) stay in page_ui_backend.cpp, apart from the window's side.
#include "app/page_commands.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace mavrel::bench {

class PageUiBackend {
 public:
  // Starts restoring the back end (the queue read, the item texts made) on a thread of its own, as
  // the program does while the window is built and its page loads, signed in with `cookie`.
  PageUiBackend(const std::string& base_url, const std::filesystem::path& config_dir, const std::string& cookie);
  // Takes the run time down.
  ~PageUiBackend();
  PageUiBackend(const PageUiBackend&) = delete;
  PageUiBackend& operator=(const PageUiBackend&) = delete;

  // The page's commands: those called before the back end is restored wait for it.
  app::PageCommands page_commands() const;
  // Waits until the back end is restored.
  void wait_restored();

  void resume_paused();
  void cancel_all();
  bool running() const;
  std::uint64_t items_done() const;

  // Lets go of the service client and the engine; gone() once nothing keeps the engine any longer.
  void let_go();
  bool gone() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace mavrel::bench
