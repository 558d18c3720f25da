#include "uploader/file_body.h"

#include "platform/texts.h"
#include "uploader/texts.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace mavrel::uploader {

FramePool& FramePool::shared() {
  // Never destroyed: bodies still winding down when the process ends give their frames back to it.
  static FramePool& pool = *new FramePool;
  return pool;
}

FramePool::Frame FramePool::take() {
  {
    std::lock_guard g(m_);
    if (!idle_.empty()) {
      Frame f = std::move(idle_.back());
      idle_.pop_back();
      return f;
    }
    ++allocated_;
  }
  // Default-initialised: the bytes are left as they are, since a read overwrites them.
  return Frame(new std::uint8_t[FRAME_SIZE]);
}

void FramePool::give(Frame frame) {
  if (!frame) return;
  {
    std::lock_guard g(m_);
    if (idle_.size() < KEPT_IDLE) {
      idle_.push_back(std::move(frame));
      return;
    }
    --allocated_;
  }
  frame.reset();
}

std::size_t FramePool::allocated() const {
  std::lock_guard g(m_);
  return allocated_;
}

std::size_t FramePool::in_use() const {
  std::lock_guard g(m_);
  return allocated_ - idle_.size();
}

std::string read_failure_text(int error_number) {
  switch (error_number) {
    case ENODATA:
      return FILE_CHANGED_TEXT;
    case ENOENT:
      return FILE_GONE_TEXT;
    case ENOTDIR:
      return FOLDER_GONE_TEXT;
    case ENXIO:
    case ENODEV:
    case ESTALE:
      return DISK_GONE_TEXT;
    default:
      return platform::texts::file_error(error_number);  // short and in Spanish, as every user text
  }
}

UploadError read_failure(int error_number) {
  return UploadError{UploadError::Read{read_failure_text(error_number), error_number == ENODATA}};
}

Result<ReadAhead, UploadError> read_ahead(const FileRange& range) {
  if (range.length > FRAME_SIZE) throw std::logic_error("read_ahead: more than a frame");
  FramePool::Frame frame = FramePool::shared().take();
  const auto n = static_cast<std::size_t>(range.length);
  if (!platform::read_exact(range.file->fd.get(), range.offset, frame.get(), n)) {
    const int error_number = errno;
    FramePool::shared().give(std::move(frame));
    return err(read_failure(error_number));
  }
  std::string digest = md5_hex(std::span<const std::uint8_t>(frame.get(), n));
  return ReadAhead(std::move(frame), n, std::move(digest));
}

namespace detail {

// Shared by the body (owned by the HTTP client), the digest (owned by the sender), and the read
// and hash jobs in flight. Frame i of the range lives in ring[i % BODY_FRAMES]; it may be read
// once frame i - BODY_FRAMES has been both released by the client and hashed.
struct BodyState : std::enable_shared_from_this<BodyState> {
  BodyState(FileRange r, std::optional<ReadAhead> ahead, rt::Executor reader, rt::Executor hasher,
            rt::Channel<std::string>::Sender d)
      : range(std::move(r)),
        reader_ex(std::move(reader)),
        hasher_ex(std::move(hasher)),
        frames((range.length + FRAME_SIZE - 1) / FRAME_SIZE),
        done(std::move(d)) {
    ring.resize(static_cast<std::size_t>(std::min<std::uint64_t>(frames, BODY_FRAMES)));
    if (ahead && frames == 1 && ahead->length() == range.length) {
      // Read and hashed already: nothing is left for a reader or a hasher to do.
      ring[0] = ahead->take_frame();
      read = hashed = 1;
      hashing = true;
      return;
    }
    for (auto& f : ring) f = FramePool::shared().take();
  }
  ~BodyState() {
    for (auto& f : ring) FramePool::shared().give(std::move(f));
  }

  std::size_t length_of(std::uint64_t i) const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(FRAME_SIZE, range.length - i * FRAME_SIZE));
  }
  std::uint8_t* frame_of(std::uint64_t i) { return ring[static_cast<std::size_t>(i % BODY_FRAMES)].get(); }

  // Under m: whether the reader may fill the next frame now.
  bool may_read() const {
    return !abandoned && !read_error && read < frames && read < BODY_FRAMES + std::min(released, hashed);
  }

  // Under m: claims the reader's or the hasher's turn; the caller posts the job after unlocking.
  bool claim_reader() {
    if (reading || !may_read()) return false;
    reading = true;
    return true;
  }
  bool claim_hasher() {
    if (hashing || hashed == read || read_error) return false;
    hashing = true;
    return true;
  }

  void post_reader() {
    rt::asio::post(reader_ex, [self = shared_from_this()] { self->read_frames(); });
  }
  void post_hasher() {
    rt::asio::post(hasher_ex, [self = shared_from_this()] { self->hash_frames(); });
  }

  void read_frames() {
    for (;;) {
      std::uint64_t i;
      std::uint8_t* into;
      std::size_t n;
      {
        std::lock_guard g(m);
        if (!may_read()) {
          reading = false;
          return;
        }
        i = read;
        into = frame_of(i);
        n = length_of(i);
      }
      const bool ok = platform::read_exact(range.file->fd.get(), range.offset + i * FRAME_SIZE, into, n);
      const int error_number = errno;
      std::function<void()> wake;
      std::optional<rt::Channel<std::string>::Sender> closing;
      bool hash = false;
      {
        std::lock_guard g(m);
        if (ok) {
          ++read;
          hash = claim_hasher();
        } else {
          read_error = read_failure_text(error_number);
          read_errno = error_number;
          closing = std::move(done);  // nobody gets a digest
          done.reset();
          reading = false;
        }
        if (waiting) {
          waiting = false;
          wake = resume;
        }
      }
      closing.reset();
      if (hash) post_hasher();
      if (wake) wake();  // the client pulls again: the frame, or the failure
      if (!ok) return;
    }
  }

  // One frame per job: a body's hashing takes its turn on its thread (a lane, or the workers) with
  // everything else there instead of holding the thread for the whole body.
  void hash_frames() {
    std::uint64_t i;
    {
      std::lock_guard g(m);
      // Also after the client has dropped the body: when every frame was handed over, the sender
      // still needs the digest of them all.
      if (hashed == read || read_error) {
        hashing = false;
        return;
      }
      i = hashed;
    }
    md5.update({frame_of(i), length_of(i)});
    std::optional<rt::Channel<std::string>::Sender> finished;
    bool more_reading;
    bool more_hashing = false;
    {
      std::lock_guard g(m);
      ++hashed;
      more_reading = claim_reader();
      if (hashed == frames) {
        finished = std::move(done);
        done.reset();
      } else if (hashed < read && !read_error) {
        more_hashing = true;  // still ours: `hashing` stays set
      } else {
        hashing = false;
      }
    }
    if (more_reading) post_reader();
    if (more_hashing) post_hasher();
    // When every frame is hashed, `hashing` stays set: nothing is left to hash.
    if (finished) finished->send(md5.finish());
  }

  const FileRange range;
  const rt::Executor reader_ex;
  const rt::Executor hasher_ex;
  const std::uint64_t frames;
  std::vector<FramePool::Frame> ring;
  Md5 md5;  // the hasher's alone; one hash job runs at a time

  std::mutex m;
  // Under m.
  std::uint64_t read = 0;      // frames read
  std::uint64_t handed = 0;    // frames handed to the client
  std::uint64_t released = 0;  // frames the client is done with
  std::uint64_t hashed = 0;    // frames hashed
  bool reading = false;
  bool hashing = false;
  bool waiting = false;    // the client found nothing ready and waits for `resume`
  bool abandoned = false;  // the client dropped the body: no more reading
  std::optional<std::string> read_error;
  int read_errno = 0;  // the read_error's
  std::function<void()> resume;
  std::optional<rt::Channel<std::string>::Sender> done;
};

}  // namespace detail

BodyDigest::BodyDigest(std::shared_ptr<detail::BodyState> state, rt::Channel<std::string>::Receiver done)
    : state_(std::move(state)), done_(std::move(done)) {}

rt::Task<std::optional<std::string>> BodyDigest::wait() { co_return co_await done_.receive(); }

std::optional<UploadError> BodyDigest::read_error() const {
  std::lock_guard g(state_->m);
  if (!state_->read_error) return std::nullopt;
  return read_failure(state_->read_errno);
}

std::pair<std::unique_ptr<ProgressBody>, BodyDigest> ProgressBody::start(FileRange range,
                                                                          std::optional<ReadAhead> ahead,
                                                                          rt::Executor reader, rt::Executor hasher,
                                                                          FrameHook on_frame) {
  auto [tx, rx] = rt::Channel<std::string>::make();
  std::optional<std::string> known;
  if (ahead) known = ahead->digest();
  auto state = std::make_shared<detail::BodyState>(std::move(range), std::move(ahead), std::move(reader),
                                                   std::move(hasher), tx);
  if (state->frames == 0) {
    // Nothing to read: the digest of no bytes is known now.
    state->done.reset();
    tx.send(md5_hex(std::span<const std::uint8_t>{}));
  } else if (state->hashed == state->frames) {
    state->done.reset();
    tx.send(std::move(*known));
  } else {
    {
      std::lock_guard g(state->m);
      state->reading = true;
    }
    state->post_reader();
  }
  std::unique_ptr<ProgressBody> body(new ProgressBody(state, std::move(on_frame)));
  return {std::move(body), BodyDigest(std::move(state), std::move(rx))};
}

ProgressBody::ProgressBody(std::shared_ptr<detail::BodyState> state, FrameHook on_frame)
    : state_(std::move(state)), on_frame_(std::move(on_frame)) {}

ProgressBody::~ProgressBody() {
  std::optional<rt::Channel<std::string>::Sender> closing;
  std::lock_guard g(state_->m);
  // The client is done: the transfer ended, failed or was cancelled. Nothing more is read; the
  // frames already read are still hashed, and when they are the whole range the digest comes.
  state_->abandoned = true;
  state_->released = state_->handed;
  state_->resume = nullptr;
  if (state_->read < state_->frames) {
    closing = std::move(state_->done);  // the digest can never be whole
    state_->done.reset();
  }
}

void ProgressBody::set_resume(std::function<void()> resume) {
  std::lock_guard g(state_->m);
  state_->resume = std::move(resume);
}

std::optional<std::span<const std::uint8_t>> ProgressBody::take_whole() {
  auto& s = *state_;
  std::span<const std::uint8_t> frame;
  {
    std::lock_guard g(s.m);
    if (s.read_error || s.frames != 1 || s.read != 1 || s.handed != 0) return std::nullopt;
    s.handed = 1;
    frame = {s.frame_of(0), s.length_of(0)};
  }
  if (on_frame_) on_frame_(frame.size(), true);
  return frame;
}

std::span<const std::uint8_t> ProgressBody::pull() {
  auto& s = *state_;
  std::span<const std::uint8_t> frame;
  bool read_more;
  bool last = false;
  {
    std::lock_guard g(s.m);
    s.released = s.handed;  // the frame handed last time is copied out by now
    if (s.read_error) throw std::runtime_error(*s.read_error);
    if (s.handed == s.frames) return {};
    if (s.handed < s.read) {
      const std::uint64_t i = s.handed++;
      frame = {s.frame_of(i), s.length_of(i)};
      last = s.handed == s.frames;
    } else {
      s.waiting = true;
    }
    read_more = s.claim_reader();
  }
  if (read_more) s.post_reader();
  if (frame.empty()) return not_ready();
  if (on_frame_) on_frame_(frame.size(), last);
  return frame;
}

}  // namespace mavrel::uploader
