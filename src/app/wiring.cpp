/*
 * Builds the back end in one place for every make_backend overload: the service client, run on the
 * run time's executor only when the config asks for transfers on it, then the upload engine over
 * that client, with the config's executors and lanes taken from the run time. A null cookie
 * pointer leaves the session file as it is.
 */
#include "app/wiring.h"

#include "api/api_client.h"
#include "rt/runtime.h"
#include "uploader/uploader.h"

#include <utility>

namespace mavrel::app {

namespace {

Backend build(const std::string& base_url, const std::filesystem::path& config_dir, rt::Runtime& runtime,
              uploader::UploaderConfig config, const std::optional<std::string>* cookie) {
  Backend b;
  b.api = config.transfers_on_executor ? api::ApiClient::create(base_url, config_dir, runtime.executor())
                                       : api::ApiClient::create(base_url, config_dir);
  // Done before the engine is created, so the engine starts from this session.
  if (cookie) b.api->set_cookie(*cookie);
  config.executor = runtime.executor();
  config.blocking_executor = runtime.blocking_executor();
  config.lanes = [&runtime] { return runtime.lane_executors(); };
  b.uploader = uploader::Uploader::create(b.api, config_dir, std::move(config));
  return b;
}

}  // namespace

Backend make_backend(const std::string& base_url, const std::filesystem::path& config_dir, rt::Runtime& runtime) {
  return build(base_url, config_dir, runtime, {}, nullptr);
}

Backend make_backend(const std::string& base_url, const std::filesystem::path& config_dir, rt::Runtime& runtime,
                     uploader::UploaderConfig config) {
  return build(base_url, config_dir, runtime, std::move(config), nullptr);
}

Backend make_backend(const std::string& base_url, const std::filesystem::path& config_dir, rt::Runtime& runtime,
                     uploader::UploaderConfig config, std::optional<std::string> cookie) {
  return build(base_url, config_dir, runtime, std::move(config), &cookie);
}

}  // namespace mavrel::app
