#pragma once
// The back end behind the page in the window tests: the real command dispatcher, service client
// and upload engine, built over a configuration folder as start-up builds them, and what a test
// reads of them and does to them beside the page. The engine's headers (and Asio's with them) stay
// in page_backend.cpp, so that a window test, which compiles GoogleTest and the page's answers as
// JSON, does not compile them too.
#include "app/page_commands.h"
#include "uploader/item.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavrel::testing {

class PageBackend {
 public:
  struct Options {
    // The run time's threads: its workers and its pool for blocking work.
    unsigned workers = 4, blocking = 4;
    // Whether the engine retries after 5 ms rather than after its own wait.
    bool quick_retries = true;
    // Whether the session file is first made to hold `cookie` (none: signed out), as a sign-in or a
    // sign-out before a restart would have left it; otherwise it is left as it is.
    bool store_session = true;
    std::optional<std::string> cookie;
  };

  PageBackend(const std::string& base_url, const std::filesystem::path& config_dir, Options options);
  // Lets go of what it still holds, then takes the run time down.
  ~PageBackend();
  PageBackend(const PageBackend&) = delete;
  PageBackend& operator=(const PageBackend&) = delete;

  // The page's commands over this back end, as the window's handler.
  app::PageCommands page_commands() const;
  // One command given to the dispatcher directly, its arguments as JSON text.
  void dispatch(const std::string& name, const std::string& args,
                std::function<void(Result<std::string, std::string>)> respond);

  // ---- The engine
  struct Snapshot {
    std::vector<uploader::Item> items;  // none in status()
    bool running = false;
    std::string dest_dir;
  };
  Snapshot snapshot() const;
  // The snapshot without the items.
  Snapshot status() const;
  std::optional<uploader::Item> get_item(std::string_view id) const;
  std::string dest_dir() const;
  void set_dest(std::string_view dest);
  std::string report_text() const;
  void resume_paused();
  void cancel_all();
  void clear_finished();

  // ---- The service client
  bool has_session() const;

  // Lets go of the service client and the engine; gone() once nothing keeps them any longer (the
  // worker's task keeps the engine until it has told the service that the run ended).
  void let_go();
  bool gone() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// Where the engine keeps an account's unfinished queue aside in a configuration folder when another
// account signs in there (uploader::kept_queue_path).
std::filesystem::path kept_queue_file(const std::filesystem::path& config_dir, std::string_view email);

// Stores a session cookie in a configuration folder, as the service client at base_url does when
// someone signs in there.
void store_session(const std::string& base_url, const std::filesystem::path& config_dir, const std::string& cookie);

}  // namespace mavrel::testing
