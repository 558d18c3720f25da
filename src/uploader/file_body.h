#pragma once
// The body of a PUT, streamed from a range of an open file. Its bytes are never held whole: a
// reader on the pool for blocking work fills a few 1 MiB frames ahead of the sending thread, a
// hasher on another thread of the run time digests each frame while it is sent, and a frame is
// filled again once both are done with it. Frames come from one pool for the whole process,
// allocated when first needed, reused afterwards and never zero-filled, so the memory of all
// transfers together stays at a few frames per PUT in flight, whatever the part size.
#include "net/http.h"
#include "platform/files.h"
#include "rt/runtime.h"
#include "rt/sync.h"
#include "common/result.h"
#include "uploader/md5.h"
#include "uploader/upload_error.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mavrel::uploader {

// The grain of a body: what one pull hands to the HTTP client, one progress step, one read.
inline constexpr std::size_t FRAME_SIZE = 1'048'576;
// Frames one body may hold at once (read ahead of the network thread, or not yet hashed).
inline constexpr std::size_t BODY_FRAMES = 4;

// The process's frames. take() reuses an idle frame or allocates one; give() keeps up to
// KEPT_IDLE frames for later and frees the rest.
class FramePool {
 public:
  using Frame = std::unique_ptr<std::uint8_t[]>;
  static constexpr std::size_t KEPT_IDLE = 64;

  static FramePool& shared();

  Frame take();
  void give(Frame frame);
  // Frames that exist now, in use or idle; and those of them that are in use.
  std::size_t allocated() const;
  std::size_t in_use() const;

 private:
  mutable std::mutex m_;
  std::vector<Frame> idle_;
  std::size_t allocated_ = 0;
};

// A range of an open regular file: the bytes of one body. Several bodies may share the file.
struct FileRange {
  std::shared_ptr<const platform::OpenFile> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The description of a read that failed: the platform's text, or, when the file ended before
// the range did, that the file changed while it was being sent.
std::string read_failure_text(int error_number);
// The same as an upload error; a file that ended before the range did has changed
// (UploadError::Read::changed).
UploadError read_failure(int error_number);

// A range of at most one frame read whole ahead of its PUT, with its digest: what the job that
// opens a small file reads at once, so that the first attempt starts with its bytes ready and
// needs no reader or hasher of its own. Its frame goes back to the pool with it.
class ReadAhead {
 public:
  ReadAhead(FramePool::Frame frame, std::size_t length, std::string digest)
      : frame_(std::move(frame)), length_(length), digest_(std::move(digest)) {}
  ReadAhead(ReadAhead&&) noexcept = default;
  ReadAhead& operator=(ReadAhead&& o) noexcept {
    if (this != &o) {
      FramePool::shared().give(std::exchange(frame_, std::move(o.frame_)));
      length_ = o.length_;
      digest_ = std::move(o.digest_);
    }
    return *this;
  }
  ~ReadAhead() { FramePool::shared().give(std::move(frame_)); }

  std::size_t length() const { return length_; }
  const std::string& digest() const { return digest_; }
  FramePool::Frame take_frame() { return std::move(frame_); }

 private:
  FramePool::Frame frame_;
  std::size_t length_;
  std::string digest_;
};

// Reads and hashes a range of at most FRAME_SIZE bytes. A file that ends before the range does
// fails as ProgressBody's reads do. Blocking: for the pool for blocking work.
Result<ReadAhead, UploadError> read_ahead(const FileRange& range);

// Told the length of each frame of a body as it is handed to the HTTP client, on the network
// thread; `last` for the body's last one. It only passes the length on.
using FrameHook = std::function<void(std::uint64_t length, bool last)>;

namespace detail {
struct BodyState;
}

// What the sender of a body keeps once the HTTP client owns the stream: the digest of every byte
// of the range (available once the last frame has been hashed) or the read failure that stopped it.
class BodyDigest {
 public:
  // The digest as md5_hex writes it; nothing when a read failed or the body was dropped first.
  rt::Task<std::optional<std::string>> wait();
  // The read failure, once there is one.
  std::optional<UploadError> read_error() const;

 private:
  friend class ProgressBody;
  BodyDigest(std::shared_ptr<detail::BodyState> state, rt::Channel<std::string>::Receiver done);
  std::shared_ptr<detail::BodyState> state_;
  rt::Channel<std::string>::Receiver done_;
};

// The request body of one PUT attempt over a file range. Each frame handed to the HTTP client is
// a frame of the pool, not a copy; its length goes to the frame hook as the client takes it. The
// body touches no lock of the engine. A read failure fails the request (and is kept for
// BodyDigest::read_error); a frame not read yet pauses the request instead of blocking the
// network thread.
class ProgressBody final : public net::BodyStream {
 public:
  // Starts reading at once: frames are read on `reader` (the pool for blocking work) and hashed
  // on `hasher` (a lane of the run time other than the sending one, or its workers). A range read
  // ahead whole is not read again.
  static std::pair<std::unique_ptr<ProgressBody>, BodyDigest> start(FileRange range, std::optional<ReadAhead> ahead,
                                                                     rt::Executor reader, rt::Executor hasher,
                                                                     FrameHook on_frame);
  ~ProgressBody() override;

  std::span<const std::uint8_t> pull() override;
  // A range of one frame read ahead is handed over whole, its length told to the frame hook as
  // pull() tells it.
  std::optional<std::span<const std::uint8_t>> take_whole() override;
  void set_resume(std::function<void()> resume) override;

 private:
  ProgressBody(std::shared_ptr<detail::BodyState> state, FrameHook on_frame);
  std::shared_ptr<detail::BodyState> state_;
  FrameHook on_frame_;
};

}  // namespace mavrel::uploader
