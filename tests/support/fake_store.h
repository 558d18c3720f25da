#pragma once
// A small object store for tests and the demo: an HTTP server on 127.0.0.1 (a free port) that takes
// PUTs of whole objects and of multipart parts at presigned-looking URLs, answers each with the
// quoted MD5 of the body as its ETag, assembles multipart uploads on request, answers HEAD, and
// records every request it sees. It can be told to misbehave on the next PUTs (an error status, a
// wrong or missing ETag, a slow read, a connection dropped mid-body, a body held half-read until
// the test lets it go). In sink mode it keeps only the size and digest of each body, so that a
// gigabyte can pass through it.
//
// In disk mode (made with a folder) the bytes live in files instead of memory, so that what was
// uploaded survives the store: object <key> is the file <folder>/objects/<key>, with the key's "/"
// as folder separators; parts wait in <folder>/uploads/<upload id>/<part number> until their upload
// is completed or aborted. Every body is written to a temporary file first and renamed into place
// once whole, so a dropped or refused PUT leaves nothing behind. A key that could not name a file
// below objects/ (an empty, "." or ".." segment, a NUL) is refused with 400. At start the store
// takes in the objects already in the folder (their size and MD5) and discards unfinished uploads,
// which nobody can complete any more. Sink mode does not apply.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace mavrel::testing {

// The MD5 of some bytes as 32 lower-case hex characters (OpenSSL; for checks in tests).
std::string md5_of(std::string_view bytes);
std::string md5_of_file(const std::string& path);

// One request as the store saw it.
struct StoreRequest {
  std::uint64_t seq = 0;      // order of arrival, from 1
  std::uint64_t end_seq = 0;  // order of ending (same counter as seq); 0 while still running
  // When its head had arrived, and when its answer was decided (unset while still running): the
  // span of a set of PUTs as the store saw it, for benchmarks.
  std::chrono::steady_clock::time_point arrived;
  std::chrono::steady_clock::time_point ended;
  std::string method;         // "PUT", "HEAD", ...
  std::string path;           // decoded path, "/" followed by the object key
  std::string key;            // the object key (path without its leading "/")
  std::multimap<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::uint64_t> content_length;
  std::uint64_t body_size = 0;  // bytes of the body received
  bool body_complete = false;   // the whole declared body arrived
  int status = 0;               // status answered; 0 when the connection was dropped or gone
  std::string fault;            // the fault applied: "", "status", "wrong_etag", "no_etag", "padded_etag",
                                // "upper_etag", "slow", "drop", "hold"

  // Case-insensitive header look-up; nothing when absent.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> param(std::string_view name) const;
  // The part number of a multipart part PUT, 0 for a whole object.
  std::uint32_t part_number() const;
  std::string upload_id() const;
};

// What the store does to one PUT instead of behaving.
struct PutFault {
  enum class Kind {
    Status,     // read the body, then answer `status` with `body`
    WrongEtag,  // read the body, answer 200 with an ETag that is not its MD5
    NoEtag,     // read the body, answer 200 without an ETag
    PaddedEtag, // read the body, answer 200 with the right ETag followed by a blank
    UpperEtag,  // read the body, answer 200 with the right ETag in upper-case hexadecimal
    Slow,       // pause `delay` after every chunk read, then behave
    Drop,       // after `after_bytes` of the body, drop the connection without an answer
    Hold,       // after `after_bytes` of the body, stop reading until release_holds(), then behave
  };
  Kind kind = Kind::Status;
  int status = 500;
  std::string body;
  std::chrono::milliseconds delay{0};
  std::uint64_t after_bytes = 0;
  // Which PUTs it may hit; none: the next PUT. Called under the store's lock: keep it simple.
  std::function<bool(const StoreRequest&)> match;
  // Called on the store's thread, under no lock of the store, once the body has been read and
  // before the answer: lets a test put the answer after other events (a wait on the store, say).
  std::function<void()> before_answer;
};

struct StoredObject {
  std::uint64_t size = 0;
  std::string md5;   // hex digest of the whole content; empty for a multipart object in sink mode
  std::string etag;  // as answered: quoted MD5, or the multipart form "md5-of-md5s-N"
  std::string data;  // the bytes; empty in sink mode
  std::uint32_t parts = 0;  // 0 for an object written by one PUT
};

struct CompletePart {
  std::uint32_t number = 0;
  std::string etag;
};

class FakeStore {
 public:
  // Starts listening on 127.0.0.1 at a free port.
  FakeStore();
  // The same in disk mode, over `folder` (created if missing).
  explicit FakeStore(std::filesystem::path folder);
  ~FakeStore();  // releases every held body, stops the server and joins its threads
  FakeStore(const FakeStore&) = delete;
  FakeStore& operator=(const FakeStore&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:PORT"

  // Presigned-looking URLs for a whole object and for one part.
  std::string object_url(std::string_view key) const;
  std::string part_url(std::string_view key, std::string_view upload_id, std::uint32_t part_number) const;

  // Multipart uploads, as the service drives them.
  std::string create_multipart(std::string_view key);
  // Assembles the listed parts (ascending, ETags as the client received them, quotes optional).
  // Nothing on success, else the reason the store refuses.
  std::optional<std::string> complete_multipart(std::string_view key, std::string_view upload_id,
                                                const std::vector<CompletePart>& parts);
  void abort_multipart(std::string_view key, std::string_view upload_id);
  bool upload_exists(std::string_view upload_id) const;
  // Part numbers received whole for an open upload.
  std::vector<std::uint32_t> parts_of(std::string_view upload_id) const;

  // Objects.
  // The object's record; its bytes only when asked for (they may be large; in disk mode they are
  // read from its file).
  std::optional<StoredObject> object(std::string_view key, bool with_data = false) const;
  std::optional<std::uint64_t> size_of(std::string_view key) const;
  std::map<std::string, StoredObject> objects() const;  // without their bytes
  // The files directly in a folder ("a/b/" or "" for the root): name -> size.
  std::vector<std::pair<std::string, std::uint64_t>> list(std::string_view folder) const;
  // Stores an object as if it had been PUT; in disk mode, false when its file cannot be written.
  bool put_object(std::string_view key, std::string data);
  // Disk mode: the file that holds (or would hold) the object; nothing for a refused key or in
  // memory mode.
  std::optional<std::filesystem::path> object_file(std::string_view key) const;

  // Behaviour.
  void set_sink(bool on);
  void set_head_delay(std::chrono::milliseconds d);
  void push_fault(PutFault f);
  void push_faults(std::size_t n, const PutFault& f);
  void clear_faults();
  std::size_t pending_faults() const;
  // Lets every held body go on (and every later Hold fault pass at once while `forever`).
  void release_holds(bool forever = false);
  std::size_t held() const;

  // What the store saw.
  std::vector<StoreRequest> requests() const;
  std::vector<StoreRequest> puts() const;
  std::vector<std::string> completed_uploads() const;  // upload ids, in order of completion
  std::vector<std::string> aborted_uploads() const;
  std::size_t max_concurrent_puts() const;
  std::size_t running_puts() const;

  // Waits (bounded) until the predicate, called under no lock of the store, holds; rechecked
  // after every event of the store. False on time-out.
  bool wait_until(const std::function<bool()>& pred,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) const;

 private:
  struct Part {
    std::uint64_t size = 0;
    std::string md5;
    std::string data;  // empty in sink and disk mode
  };
  struct Upload {
    std::string key;
    std::map<std::uint32_t, Part> parts;
  };
  void start();
  void load_folder();
  std::filesystem::path upload_folder(std::string_view upload_id) const;
  void notify() const;
  void end_request(std::size_t index, const std::function<void(StoreRequest&)>& edit);

  std::optional<std::filesystem::path> folder_;  // disk mode; fixed at construction
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::uint64_t seq_ = 0;
  std::uint64_t events_ = 0;
  bool sink_ = false;
  bool stopping_ = false;
  bool release_forever_ = false;
  std::uint64_t hold_generation_ = 0;
  std::size_t held_ = 0;
  std::chrono::milliseconds head_delay_{0};
  std::vector<PutFault> faults_;  // in the order they were pushed; a few at a time
  std::vector<StoreRequest> log_;
  std::size_t running_puts_ = 0;
  std::size_t max_puts_ = 0;
  std::uint64_t next_upload_ = 0;
  std::uint64_t id_salt_ = 0;
  std::map<std::string, StoredObject> objects_;
  std::map<std::string, Upload> uploads_;
  std::vector<std::string> completed_;
  std::vector<std::string> aborted_;
};

}  // namespace mavrel::testing
