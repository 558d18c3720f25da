#pragma once
// The one place that builds the application's back end: the service client and the upload engine
// over it, both keeping their files in one configuration folder, the engine's tasks on one run
// time. Start-up, the command-line mode, the tests and the benchmarks build it here, so that they
// all run what the program runs.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace mavrel::api {
class ApiClient;
}
namespace mavrel::rt {
class Runtime;
}
namespace mavrel::uploader {
class Uploader;
struct UploaderConfig;
}  // namespace mavrel::uploader

namespace mavrel::app {

struct Backend {
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<uploader::Uploader> uploader;
};

// The client of the service at base_url and the engine over it. The engine runs on the run time's
// executors; `config` gives the rest of its settings (its executors are replaced; with
// `transfers_on_executor` both clients' transfers run on the run time's workers too). Throws what
// the client or the engine throw when they cannot be created.
Backend make_backend(const std::string& base_url, const std::filesystem::path& config_dir, rt::Runtime& runtime);
Backend make_backend(const std::string& base_url, const std::filesystem::path& config_dir, rt::Runtime& runtime,
                     uploader::UploaderConfig config);
// The same, with the session file first made to hold this cookie (none: signed out) before the
// engine starts, as a sign-in or a sign-out before a restart would have left it.
Backend make_backend(const std::string& base_url, const std::filesystem::path& config_dir, rt::Runtime& runtime,
                     uploader::UploaderConfig config, std::optional<std::string> cookie);

}  // namespace mavrel::app
