#pragma once
// Everything an upload test needs, wired together on loopback: the fake service (signed in as a
// company user), the fake object store behind it, a run time, the real service client and the
// real Uploader over a temporary configuration folder, and files on disk to send.
#include "support/fake_service.h"
#include "support/fake_store.h"
#include "support/service_wiring.h"
#include "support/temp_dir.h"
#include "uploader/uploader.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mavrel::testing {

struct UploadEnvOptions {
  std::chrono::milliseconds retry_base{5};  // waits between PUT attempts: 10, 20, 40, 80 ms
  bool sink = false;                        // the store keeps digests only
  std::size_t workers = 4;
  std::size_t blocking = 4;  // threads of the pool for blocking work; 0: the run time's default (the window's)
  std::size_t lanes = uploader::transfer_lanes();  // the run time's lanes, as the program has them
  // Last changes to the Uploader's settings before it is made (endpoints of the probe, ...).
  std::function<void(uploader::UploaderConfig&)> configure;
  // The service client's base URL (a relay in front of the fake service, say); empty: the fake's.
  std::string service_url;
};

class UploadEnv {
 public:
  explicit UploadEnv(UploadEnvOptions options = {});
  ~UploadEnv();

  // The remote destination of added files, and the object key of a file sent there.
  static constexpr const char* kDest = "Rodaje/";
  static std::string key_of(const std::string& name, const std::string& dest = kDest) {
    return "acme/" + dest + name;
  }

  // A local file of `size` bytes whose content differs in every mebibyte (so parts cannot be
  // mixed up unnoticed). Written in large blocks; quick even for 100 MB.
  std::filesystem::path make_file(const std::string& name, std::uint64_t size, std::uint32_t seed = 1);
  // A file of zeros that takes no room on disk, for tests where only the size matters.
  std::filesystem::path make_sparse(const std::string& name, std::uint64_t size);

  // The Uploader over the configuration folder; start() makes one (again, after stop(): a restart
  // that restores pc-queue.json).
  void start();
  // Lets held bodies go, waits for the worker to end, and drops the Uploader, its clients and its
  // run time. Nothing of it stays but the files it wrote.
  void stop();
  uploader::Uploader& up() { return *uploader_; }
  std::shared_ptr<uploader::Uploader> shared() { return uploader_; }
  uploader::UploaderConfig& config() { return config_; }

  // Queues the files (in this order) under kDest; this starts the worker.
  std::vector<std::string> add(const std::vector<std::filesystem::path>& files);
  uploader::Item item(const std::string& id);
  // Waits (bounded) until the worker has ended and no item is queued or running.
  bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // Waits (bounded) until the predicate holds, rechecking on store events and every few ms.
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // What the queue, the store and the service show now, for failure messages.
  std::string describe();

  TempDir dir;
  std::filesystem::path config_dir;
  FakeStore store;
  FakeService service;

 private:
  UploadEnvOptions options_;
  uploader::UploaderConfig config_;
  std::string cookie_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<api::ApiClient> api_;
  std::shared_ptr<uploader::Uploader> uploader_;
};

}  // namespace mavrel::testing
