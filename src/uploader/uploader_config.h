#pragma once
// Where the engine runs and what it is given: its executors, endpoints, waits and hooks.
#include "rt/runtime.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace mavrel::uploader {

// Where the engine runs its tasks and blocking work, and the endpoints and waits it uses.
// The defaults are the program's; tests point the endpoints at servers of their own and shorten
// the waits.
struct UploaderConfig {
  rt::Executor executor;           // the mode's run time: worker, item and part tasks
  rt::Executor blocking_executor;  // file reads, folder walks and queue saves
  // The run time's lanes: each attempt of a PUT whose body is more than a frame is sent from one
  // of them (its transfer, through an object-storage client of the lane's own driven there, and
  // its progress on that lane's thread) and its body hashed on another, so that the bodies in
  // flight are sent and hashed on as many threads as there are lanes. Asked for when the first
  // such body is sent (a run of small files starts none). None given, or none to be had: every PUT
  // goes through the object-storage client below, its body hashed on `executor`.
  std::function<std::vector<rt::Executor>()> lanes;
  // The object-storage client's transfers (those of the PUTs that take no lane) are driven on
  // `executor` itself rather than on a network thread of their own (a run time of one worker: the
  // command-line mode).
  bool transfers_on_executor = false;
  std::string direct_domain = MAVREL_S3_DIRECT_DOMAIN;  // the bucket's regional endpoint
  std::string accel_domain = MAVREL_S3_ACCEL_DOMAIN;    // its transfer-acceleration endpoint
  std::string probe_scheme = "https";
  std::chrono::milliseconds retry_base{800};  // tests only: shorter waits between PUT attempts
  // A PUT attempt whose transfer rate stays below this many bytes a second for this long fails
  // (and is retried); the total time-out of 600 s still bounds every attempt.
  long put_low_speed_limit = 1024;
  std::chrono::seconds put_low_speed_time{60};
  // After this long with no byte to or from the service and the store while a request of the run
  // waits on them, the state says for how long (StateSnapshot::no_answer_for): well before the
  // attempts' own time-outs end them. Tests shorten it.
  std::chrono::milliseconds no_answer_notice{15'000};
  // Tests only: called as each item task starts (a test makes it throw, as an unexpected failure).
  std::function<void(const std::string& item_id)> on_item_start;
  // Tells the user of a problem with the program's files (a line of text): that the configuration
  // folder cannot be written, or that a save of the queue failed (once, until a save succeeds).
  // Empty: the line goes to standard error.
  std::function<void(const std::string& line)> tell;
  // The window shows every item at once: the restored items' JSON texts are made at start, on
  // every processor, so that the page's first answer only joins them. The command-line mode
  // never needs them all and keeps its memory.
  bool texts_at_restore = false;
};

// The lanes a run time gives the engine (UploaderConfig::lanes): one per logical processor, and no
// more than the parts in flight at once.
std::size_t transfer_lanes();

}  // namespace mavrel::uploader
