/*
 * Runs a loopback HTTP object store for tests. The PUT handler streams each body through
 * cpp-httplib's content reader and hashes it with MD5 as it arrives, then keeps it in memory or,
 * in disk mode, in a temporary file that is renamed into place only once the body is whole. Every
 * request is appended to log_ under m_, and each change to shared state bumps events_ and wakes
 * cv_; wait_until, held bodies, slow reads and delayed HEADs all wait on that pair. Queued
 * PutFault records are taken by the first PUT they match. Multipart parts are recorded per upload
 * id, and complete_multipart checks them in order and joins them into one object. In disk mode the
 * constructor loads the folder before starting the server, and the destructor sets stopping_
 * before stopping the server so that waiting handlers return.
 */
#include "support/fake_store.h"
#include "support/loopback.h"

#include "common/ascii.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <csignal>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <limits>
#include <stdexcept>

namespace mavrel::testing {
namespace {

constexpr const char* kHex = "0123456789abcdef";

// Each byte becomes two lower-case digits, high nibble first: byte 0xA7 gives "a7", so a 16-byte
// MD5 gives 32 characters.
std::string hex(const unsigned char* p, std::size_t n) {
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(kHex[p[i] >> 4]);
    s.push_back(kHex[p[i] & 15]);
  }
  return s;
}

// Incremental MD5 over OpenSSL's EVP interface.
class Md5 {
 public:
  // Throws when the context cannot be made or set to MD5, so a constructed Md5 always holds a
  // ready context; copying is deleted because the destructor frees that one pointer.
  Md5() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1) throw std::runtime_error("md5 init");
  }
  ~Md5() { EVP_MD_CTX_free(ctx_); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // Finalises the context, so each Md5 object yields its digest once; further updates after this
  // are not meant to follow.
  std::string hex_digest() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    return hex(d, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Letters, digits, "-_.~" and '/' pass through; every other byte becomes %XX in upper case. "a
// b/c" gives "a%20b/c", and keeping '/' leaves each key segment a path segment.
std::string url_encode_path(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back("0123456789ABCDEF"[c >> 4]);
      out.push_back("0123456789ABCDEF"[c & 15]);
    }
  }
  return out;
}

// Removes every leading and trailing '"', so a quoted and a bare ETag compare alike against a
// stored digest; inner quotes stay.
std::string strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

using ascii::iequal;

// cpp-httplib offers no way to end a connection without writing an answer, so the store finds
// the accepted socket by its two ports and shuts it down itself. Both ends of a loopback
// connection may live in this process; matching the local and the peer port picks the server's.
void drop_connection(const httplib::Request& req) {
  // Lists this process's open descriptors (Linux). When the listing is unavailable, nothing is
  // shut down and the caller merely stops reading the body.
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not plain numbers, such as "." and "..", and the descriptor of the
    // listing itself.
    if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    // Only IPv4 sockets can be the server's, since it listens on 127.0.0.1.
    if (local.sin_family != AF_INET) continue;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port) {
      linger l{1, 0};  // reset rather than a polite close
      setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      // Shutdown rather than close: the descriptor stays open and owned by the server's thread,
      // which still uses that number.
      shutdown(static_cast<int>(fd), SHUT_RDWR);
      break;
    }
  }
  closedir(dir);
}

// The text stored in StoreRequest::fault; the final empty string is reached only for a value
// outside the enum.
const char* fault_name(PutFault::Kind k) {
  switch (k) {
    case PutFault::Kind::Status: return "status";
    case PutFault::Kind::WrongEtag: return "wrong_etag";
    case PutFault::Kind::NoEtag: return "no_etag";
    case PutFault::Kind::PaddedEtag: return "padded_etag";
    case PutFault::Kind::UpperEtag: return "upper_etag";
    case PutFault::Kind::Slow: return "slow";
    case PutFault::Kind::Drop: return "drop";
    case PutFault::Kind::Hold: return "hold";
  }
  return "";
}

// A body on its way to disk. It goes to a temporary file, and only a whole body that finish()
// renames over its target ever shows there; an unfinished one is removed with this object.
class FileBody {
 public:
  FileBody() = default;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  // Closes an open file and deletes the temporary unless finish() cleared tmp_, so an abandoned or
  // failed body leaves no file behind.
  ~FileBody() {
    if (f_) std::fclose(f_);
    if (!tmp_.empty()) {
      std::error_code ec;
      std::filesystem::remove(tmp_, ec);
    }
  }

  // Errors from making the parent folder are ignored; fopen alone decides ok_. tmp_ is set even
  // when opening fails, so the destructor still tries to remove it.
  bool open(const std::filesystem::path& tmp) {
    std::error_code ec;
    std::filesystem::create_directories(tmp.parent_path(), ec);
    tmp_ = tmp;
    f_ = std::fopen(tmp.c_str(), "wb");
    ok_ = f_ != nullptr;
    return ok_;
  }
  // After one short write, or after fail(), every later write is skipped and ok_ stays false, so
  // finish() refuses.
  void write(const char* p, std::size_t n) {
    if (ok_ && n > 0) ok_ = std::fwrite(p, 1, n, f_) == n;
  }
  void fail() { ok_ = false; }
  bool ok() const { return ok_; }
  // Closes the file and puts it in place of `target`; false (and nothing changed) on a failure.
  bool finish(const std::filesystem::path& target) {
    if (!f_) return false;
    // The file is closed even when ok_ is already false, so the handle is never kept; a failing
    // fclose, such as a failed final flush, also fails the body.
    ok_ = std::fclose(f_) == 0 && ok_;
    f_ = nullptr;
    if (!ok_) return false;
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    // Rename replaces an existing target. On failure tmp_ is kept, so the destructor removes the
    // temporary.
    std::filesystem::rename(tmp_, target, ec);
    if (ec) return false;
    // Clearing tmp_ stops the destructor from deleting the file that now sits at the target.
    tmp_.clear();
    return true;
  }

 private:
  std::filesystem::path tmp_;
  std::FILE* f_ = nullptr;
  bool ok_ = false;
};

// Gives an empty string when the file cannot be opened.
std::string read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The key is the path minus its first character. Content-Length stays unset when it is absent or
// not a number, because stoull then throws and the catch leaves it empty.
StoreRequest describe(const httplib::Request& req) {
  StoreRequest r;
  r.arrived = std::chrono::steady_clock::now();
  r.method = req.method;
  r.path = req.path;
  r.key = req.path.empty() ? std::string() : req.path.substr(1);
  r.query.insert(req.params.begin(), req.params.end());
  for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
  if (req.has_header("Content-Length")) {
    try {
      r.content_length = std::stoull(req.get_header_value("Content-Length"));
    } catch (...) {
    }
  }
  return r;
}

}  // namespace

std::string md5_of(std::string_view bytes) {
  Md5 m;
  m.update(bytes.data(), bytes.size());
  return m.hex_digest();
}

// Reads in 1 MiB blocks; the last read is short and ends the loop, but gcount still gives its
// length, so the tail is hashed. A file that cannot be opened throws.
std::string md5_of_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  Md5 m;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    m.update(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  return m.hex_digest();
}

// Walks the headers in order and returns the first case-insensitive match; later duplicates are
// never seen.
std::optional<std::string> StoreRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

// For a repeated name, this returns whichever entry multimap::find yields.
std::optional<std::string> StoreRequest::param(std::string_view name) const {
  auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

// Gives 0 when the parameter is absent or not a number: "partNumber=7" gives 7, and "partNumber=x"
// gives 0.
std::uint32_t StoreRequest::part_number() const {
  auto p = param("partNumber");
  if (!p) return 0;
  try {
    return static_cast<std::uint32_t>(std::stoul(*p));
  } catch (...) {
    return 0;
  }
}

std::string StoreRequest::upload_id() const { return param("uploadId").value_or(""); }

// Memory mode: folder_ stays empty, so object_file() is always empty and bodies live in strings.
FakeStore::FakeStore() : server_(std::make_unique<httplib::Server>()) { start(); }

// The folder is loaded before start(), so the records exist before any request can arrive.
FakeStore::FakeStore(std::filesystem::path folder)
    : folder_(std::move(folder)), server_(std::make_unique<httplib::Server>()) {
  load_folder();
  start();
}

void FakeStore::load_folder() {
  // objects/ must exist first, because recursive_directory_iterator throws on a missing root.
  std::filesystem::create_directories(*folder_ / "objects");
  // Parts of unfinished uploads belong to ids that no service knows any more.
  std::filesystem::remove_all(*folder_ / "uploads");
  std::filesystem::create_directories(*folder_ / "uploads");
  const auto root = *folder_ / "objects";
  // is_regular_file follows symlinks, hence the separate is_symlink check. Each file becomes a
  // record with its size, its MD5 and the quoted MD5 as ETag, with parts 0 as after a single PUT.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    const std::string key = e.path().lexically_relative(root).generic_string();
    // The key is the path below objects/ with '/' separators (objects/a/b.bin gives "a/b.bin");
    // paths that object_file would refuse are skipped.
    if (!object_file(key)) continue;
    StoredObject o;
    o.size = e.file_size();
    o.md5 = md5_of_file(e.path().string());
    o.etag = "\"" + o.md5 + "\"";
    objects_[key] = std::move(o);
  }
}

// Splits the key on '/' and refuses an empty, "." or ".." segment or a NUL, so the result always
// lies below objects/. "a/b" gives <folder>/objects/a/b, while "a//b", "/a", "a/" and "../x" give
// nothing.
std::optional<std::filesystem::path> FakeStore::object_file(std::string_view key) const {
  if (!folder_ || key.empty()) return std::nullopt;
  std::filesystem::path p = *folder_ / "objects";
  for (std::size_t start = 0;;) {
    const std::size_t slash = key.find('/', start);
    const std::string_view seg = key.substr(start, slash == std::string_view::npos ? key.npos : slash - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos) return std::nullopt;
    p /= std::string(seg);
    if (slash == std::string_view::npos) return p;
    start = slash + 1;
  }
}

// Dereferences folder_, so callers use it only in disk mode.
std::filesystem::path FakeStore::upload_folder(std::string_view upload_id) const {
  return *folder_ / "uploads" / std::string(upload_id);
}

void FakeStore::start() {
  // The server writes with plain send(): a client that went away must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A fresh random salt per store, mixed into upload ids by create_multipart.
  id_salt_ = std::random_device{}();

  auto& svr = *server_;
  // A thread per connection at once: held and slow bodies occupy theirs, and the client keeps
  // idle connections open.
  svr.new_task_queue = [] { return new httplib::ThreadPool(96); };
  svr.set_keep_alive_timeout(2);
  // An answer's head and body go out as two writes: without this, the body waits for the
  // client's delayed acknowledgement of the head.
  svr.set_tcp_nodelay(true);
  svr.set_read_timeout(30, 0);
  // No body is refused for its size, so gigabyte bodies can pass.
  svr.set_payload_max_length(std::numeric_limits<std::size_t>::max());

  // The ContentReader form hands the body over chunk by chunk instead of buffering it whole.
  svr.Put(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
    StoreRequest info = describe(req);
    const std::uint32_t part = info.part_number();
    const std::string upload_id = info.upload_id();
    // Either query parameter alone makes this a part PUT; a part with number 0 or an unknown
    // upload is read but never stored.
    const bool is_part = info.param("partNumber").has_value() || info.param("uploadId").has_value();

    std::optional<PutFault> fault;
    bool sink;
    bool known_upload;
    std::size_t index;
    {
      std::lock_guard g(m_);
      // The first fault whose match is empty or accepts the request is moved out and erased, so
      // each fault hits at most one PUT, in push order.
      for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!it->match || it->match(info)) {
          fault = std::move(*it);
          faults_.erase(it);
          break;
        }
      }
      if (fault) info.fault = fault_name(fault->kind);
      sink = sink_;
      const auto up = uploads_.find(upload_id);
      // Decided here only to choose a disk target; the upload is checked again under the lock once
      // the body is in, since it may be completed or aborted meanwhile.
      known_upload = is_part && part > 0 && up != uploads_.end() && up->second.key == info.key;
      // seq_ also numbers endings, so one request's seq can be compared with another's end_seq.
      info.seq = ++seq_;
      // log_ only ever grows, so index keeps pointing at this request's entry for later updates.
      log_.push_back(info);
      index = log_.size() - 1;
      // end_request lowers running_puts_ again; max_puts_ keeps the peak.
      ++running_puts_;
      max_puts_ = std::max(max_puts_, running_puts_);
      ++events_;
    }
    notify();

    // Disk mode: where the body goes, decided before it is read. A body with nowhere to go (a key
    // that names no file, a part of an unknown upload) is read and forgotten.
    std::optional<std::filesystem::path> target;
    FileBody file;
    bool bad_key = false;
    if (folder_) {
      if (is_part) {
        if (known_upload) target = upload_folder(upload_id) / std::to_string(part);
      } else {
        target = object_file(info.key);
        bad_key = !target;
      }
      // The temporary name comes from seq, which no other request of this store shares.
      if (target) file.open(*folder_ / "uploads" / ("put-" + std::to_string(info.seq) + ".tmp"));
    }

    Md5 md5;
    std::string data;
    std::uint64_t received = 0;
    bool held_once = false;
    bool dropped = false;
    // A copy of the kind, so the chunk callback can test it even when no fault was taken.
    const auto kind = fault ? std::optional(fault->kind) : std::nullopt;

    // The callback runs for each chunk; returning false stops the reading and makes reader return
    // false.
    bool ok = reader([&](const char* p, std::size_t n) {
      md5.update(p, n);
      // Only memory mode without sink keeps the bytes; sink and disk mode keep only size and
      // digest in memory.
      if (target) {
        file.write(p, n);
      } else if (!sink && !folder_) {
        data.append(p, n);
      }
      received += n;
      {
        std::lock_guard g(m_);
        log_[index].body_size = received;
        ++events_;
      }
      notify();
      // Slow waits the full delay after every chunk; only stopping_ cuts the wait short.
      if (kind == PutFault::Kind::Slow) {
        std::unique_lock lk(m_);
        cv_.wait_for(lk, fault->delay, [&] { return stopping_; });
      }
      // Drop is tested after each whole chunk: with after_bytes 1000 and 4096-byte chunks, the
      // drop comes right after the first chunk, and after_bytes 0 behaves the same.
      if (kind == PutFault::Kind::Drop && received >= fault->after_bytes) {
        drop_connection(req);
        dropped = true;
        return false;
      }
      // Holds once per request. release_holds bumps hold_generation_, which frees each body
      // waiting on the old value; held_ counts the waiting bodies for held(). After a release with
      // forever set, later Holds skip the wait.
      if (kind == PutFault::Kind::Hold && !held_once && received >= fault->after_bytes) {
        held_once = true;
        std::unique_lock lk(m_);
        if (!release_forever_ && !stopping_) {
          const auto gen = hold_generation_;
          ++held_;
          ++events_;
          cv_.notify_all();
          cv_.wait(lk, [&] { return hold_generation_ != gen || stopping_ || release_forever_; });
          --held_;
          ++events_;
          cv_.notify_all();
        }
      }
      return true;
    });

    // Runs without the lock, after the body and before the answer, and is skipped when the
    // connection was dropped.
    if (fault && fault->before_answer && !dropped) fault->before_answer();
    // Declared 100 bytes but 60 received makes the body not whole: the answer is 400, nothing is
    // stored, and FileBody's destructor removes the temporary.
    const bool whole = ok && !dropped && (!info.content_length || received == *info.content_length);
    int status = 0;
    const auto answer_error = [&](int code, const char* xml) {
      status = code;
      res.status = code;
      res.set_content(xml, "application/xml");
    };
    if (whole) {
      const std::string digest = md5.hex_digest();
      std::string etag = "\"" + digest + "\"";
      // The fault's status and body are answered and nothing is stored; the temporary file is
      // discarded with `file`.
      if (kind == PutFault::Kind::Status) {
        status = fault->status;
        res.status = status;
        res.set_content(fault->body, "application/xml");
      } else if (bad_key) {
        answer_error(400, "<Error><Code>InvalidKey</Code></Error>");
      } else {
        std::lock_guard g(m_);
        // In disk mode the file is put in place under the lock, so that the records and the files
        // agree when two bodies for one key race.
        if (is_part) {
          auto it = uploads_.find(upload_id);
          // An unknown or since-closed upload, a key that differs, or part 0 gets 404; in disk
          // mode such a part never had a target.
          if (it == uploads_.end() || it->second.key != info.key || part == 0) {
            answer_error(404, "<Error><Code>NoSuchUpload</Code></Error>");
          } else if (target && !file.finish(*target)) {
            answer_error(500, "<Error><Code>InternalError</Code></Error>");
          } else {
            // Sending the same part number again replaces the earlier part.
            it->second.parts[part] = Part{received, digest, std::move(data)};
          }
        } else if (target && !file.finish(*target)) {
          answer_error(500, "<Error><Code>InternalError</Code></Error>");
        } else {
          // The last whole PUT for a key wins; parts is 0 for a single-PUT object.
          objects_[info.key] = StoredObject{received, digest, etag, std::move(data), 0};
        }
      }
      // The ETag variants are applied only to a 200, so error answers never carry an ETag.
      if (status == 0) {
        status = 200;
        res.status = 200;
        if (kind == PutFault::Kind::WrongEtag) {
          // The MD5 of another string: a well-formed quoted digest that never equals the body's.
          res.set_header("ETag", "\"" + md5_of("not the body" + digest) + "\"");
        } else if (kind == PutFault::Kind::PaddedEtag) {
          res.set_header("ETag", etag + " ");
        } else if (kind == PutFault::Kind::UpperEtag) {
          std::string upper = etag;
          for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          res.set_header("ETag", upper);
        } else if (kind != PutFault::Kind::NoEtag) {
          res.set_header("ETag", etag);
        }
      }
    } else {
      res.status = 400;  // nobody is left to read it
    }
    // Records the outcome, gives the request its end_seq and lowers running_puts_.
    end_request(index, [&](StoreRequest& r) {
      r.body_complete = whole;
      r.status = status;
    });
  });

  // HEAD (the route probe) and GET arrive here.
  svr.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::chrono::milliseconds delay;
    std::size_t index;
    {
      std::lock_guard g(m_);
      // The entry is built under the lock so that seq_ and the log order agree; GET and HEAD have
      // no body to wait for, hence complete.
      StoreRequest info = describe(req);
      info.seq = ++seq_;
      info.body_complete = true;
      log_.push_back(std::move(info));
      index = log_.size() - 1;
      delay = head_delay_;
      ++events_;
    }
    notify();
    // Only HEAD is delayed, by the head_delay_ read at arrival; stopping the store ends the wait
    // early.
    if (req.method == "HEAD" && delay.count() > 0) {
      std::unique_lock lk(m_);
      cv_.wait_for(lk, delay, [&] { return stopping_; });
    }
    int status = 200;
    {
      std::lock_guard g(m_);
      // Only GET looks at the object; a HEAD is answered 200 whatever the key.
      const std::string key = req.path.empty() ? std::string() : req.path.substr(1);
      auto it = objects_.find(key);
      if (req.method == "GET") {
        // In memory sink mode the bytes were not kept, so a non-empty object gets 404 instead of a
        // wrong body; an empty one is still served.
        if (it == objects_.end() || (sink_ && !folder_ && it->second.size > 0)) {
          status = 404;
        } else if (folder_) {
          // The file may be large: it is read as the answer goes out.
          const auto path = *object_file(key);
          res.set_content_provider(
              it->second.size, "application/octet-stream",
              [path](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                std::ifstream in(path, std::ios::binary);
                in.seekg(static_cast<std::streamoff>(offset));
                std::vector<char> buf(std::min<std::size_t>(length, 1 << 20));
                in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
                if (in.gcount() <= 0) return false;
                return sink.write(buf.data(), static_cast<std::size_t>(in.gcount()));
              });
          res.set_header("ETag", it->second.etag);
        } else {
          res.set_content(it->second.data, "application/octet-stream");
          res.set_header("ETag", it->second.etag);
        }
      }
    }
    res.status = status;
    end_request(index, [&](StoreRequest& r) { r.status = status; });
  });
  // POST and DELETE are read to the end and counted, then refused with 405; they never count as
  // running PUTs.
  auto refuse = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    std::size_t index;
    {
      std::lock_guard g(m_);
      StoreRequest info = describe(req);
      info.seq = ++seq_;
      log_.push_back(std::move(info));
      index = log_.size() - 1;
      ++events_;
    }
    std::uint64_t n = 0;
    bool ok = reader([&](const char*, std::size_t len) {
      n += len;
      return true;
    });
    res.status = 405;
    end_request(index, [&](StoreRequest& r) {
      r.body_size = n;
      r.body_complete = ok;
      r.status = 405;
    });
  };
  svr.Post(R"(/.*)", refuse);
  svr.Delete(R"(/.*)", refuse);

  // A result of 0 or less means no socket could be bound.
  port_ = bind_loopback(svr);
  if (port_ <= 0) throw std::runtime_error("fake store: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only works once the accept loop runs.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stopping_ is set under the lock and every waiter is woken first, so Slow, Hold and HEAD waits
// return and stop() and join can finish.
FakeStore::~FakeStore() {
  {
    std::lock_guard g(m_);
    stopping_ = true;
    ++events_;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeStore::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The signature parameter is only the key's MD5; the store reads no query parameter except
// partNumber and uploadId.
std::string FakeStore::object_url(std::string_view key) const {
  return base_url() + "/" + url_encode_path(key) +
         "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Expires=3600&X-Amz-Signature=" + md5_of(key);
}

std::string FakeStore::part_url(std::string_view key, std::string_view upload_id, std::uint32_t part_number) const {
  return base_url() + "/" + url_encode_path(key) + "?partNumber=" + std::to_string(part_number) +
         "&uploadId=" + url_encode_path(upload_id) + "&X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=" +
         md5_of(std::string(key) + std::to_string(part_number));
}

// An id looks like "upl3-" followed by 12 hex digits: the counter, then part of the MD5 of key,
// counter and salt.
std::string FakeStore::create_multipart(std::string_view key) {
  std::string id;
  {
    std::lock_guard g(m_);
    const std::string n = std::to_string(++next_upload_);
    // The salt keeps ids apart from those of an earlier store over the same folder.
    id = "upl" + n + "-" + md5_of(std::string(key) + n + std::to_string(id_salt_)).substr(0, 12);
    uploads_[id] = Upload{std::string(key), {}};
    ++events_;
  }
  notify();
  return id;
}

std::optional<std::string> FakeStore::complete_multipart(std::string_view key, std::string_view upload_id,
                                                         const std::vector<CompletePart>& parts) {
  StoredObject obj;
  std::optional<std::filesystem::path> target;
  {
    std::lock_guard g(m_);
    auto it = uploads_.find(std::string(upload_id));
    // Checks run in this order, and the first failing one gives the reason; nothing changes until
    // all have passed.
    if (it == uploads_.end()) return "NoSuchUpload";
    if (it->second.key != key) return "NoSuchUpload: key differs";
    if (parts.empty()) return "MalformedXML: no parts";
    std::string md5s;
    std::uint32_t last = 0;
    for (const auto& p : parts) {
      // Numbers must rise strictly: 1,3 passes (gaps are fine), while 2,2 and 3,1 are refused.
      if (p.number <= last) return "InvalidPartOrder";
      last = p.number;
      auto pit = it->second.parts.find(p.number);
      if (pit == it->second.parts.end()) return "InvalidPart: part " + std::to_string(p.number) + " missing";
      // Compared after quote removal and case-sensitively, so an upper-case ETag is refused.
      if (strip_quotes(p.etag) != pit->second.md5) return "InvalidPart: ETag of part " + std::to_string(p.number);
      obj.size += pit->second.size;
      if (!sink_ && !folder_) obj.data += pit->second.data;
      // Each pair of hex digits of the part's digest becomes one byte, so md5s is the raw digests
      // end to end. Two parts give 32 bytes, and the ETag is their MD5 followed by "-2".
      for (std::size_t i = 0; i + 1 < pit->second.md5.size(); i += 2)
        md5s.push_back(static_cast<char>(std::stoi(pit->second.md5.substr(i, 2), nullptr, 16)));
    }
    obj.parts = static_cast<std::uint32_t>(parts.size());
    obj.etag = "\"" + md5_of(md5s) + "-" + std::to_string(parts.size()) + "\"";
    // In disk mode obj.md5 is computed later, while the part files are joined.
    if (folder_) {
      target = object_file(key);
      if (!target) return "InvalidKey";
      // Taken out now, so that no part lands in it while its parts are joined below.
      uploads_.erase(it);
    } else {
      // In sink mode obj.data is empty, so no digest of it is taken.
      obj.md5 = sink_ ? std::string() : md5_of(obj.data);
      objects_[it->second.key] = std::move(obj);
      uploads_.erase(it);
      completed_.emplace_back(upload_id);
      ++events_;
    }
  }
  if (folder_) {
    // Joined outside the lock: the parts may add up to gigabytes.
    const auto parts_dir = upload_folder(upload_id);
    std::optional<std::string> failure;
    {
      FileBody joined;
      Md5 md5;
      // The joined temporary is named after the upload id and sits in uploads/.
      joined.open(*folder_ / "uploads" / (std::string(upload_id) + ".joined.tmp"));
      std::vector<char> buf(1 << 20);
      for (const auto& p : parts) {
        std::ifstream in(parts_dir / std::to_string(p.number), std::ios::binary);
        // A missing part file fails the whole join, and the loop after it reads nothing.
        if (!in) joined.fail();  // a part file gone astray
        while (in && joined.ok()) {
          in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
          const auto n = static_cast<std::size_t>(in.gcount());
          md5.update(buf.data(), n);
          joined.write(buf.data(), n);
        }
      }
      obj.md5 = md5.hex_digest();
      std::lock_guard g(m_);
      // Put in place under the lock, as in the PUT handler. The upload was already erased, so a
      // failed join loses it.
      if (joined.ok() && joined.finish(*target)) {
        objects_[std::string(key)] = std::move(obj);
        completed_.emplace_back(upload_id);
      } else {
        failure = "InternalError: the parts could not be joined";
      }
      ++events_;
    }
    std::error_code ec;
    // The part files are removed whether the join worked or not.
    std::filesystem::remove_all(parts_dir, ec);
    notify();
    return failure;
  }
  notify();
  return std::nullopt;
}

// The key is ignored; an unknown id is still recorded in aborted_.
void FakeStore::abort_multipart(std::string_view, std::string_view upload_id) {
  {
    std::lock_guard g(m_);
    uploads_.erase(std::string(upload_id));
    aborted_.emplace_back(upload_id);
    ++events_;
  }
  if (folder_) {
    std::error_code ec;
    std::filesystem::remove_all(upload_folder(upload_id), ec);
  }
  notify();
}

bool FakeStore::upload_exists(std::string_view upload_id) const {
  std::lock_guard g(m_);
  return uploads_.count(std::string(upload_id)) > 0;
}

std::vector<std::uint32_t> FakeStore::parts_of(std::string_view upload_id) const {
  std::lock_guard g(m_);
  std::vector<std::uint32_t> out;
  auto it = uploads_.find(std::string(upload_id));
  if (it != uploads_.end())
    for (const auto& [n, p] : it->second.parts) out.push_back(n);
  return out;
}

std::optional<StoredObject> FakeStore::object(std::string_view key, bool with_data) const {
  std::lock_guard g(m_);
  auto it = objects_.find(std::string(key));
  if (it == objects_.end()) return std::nullopt;
  // A copy without bytes; with_data then fills them in from the file or the stored string.
  StoredObject o{it->second.size, it->second.md5, it->second.etag, {}, it->second.parts};
  // In disk mode the file is read at call time; a file that cannot be opened gives empty data.
  if (with_data) o.data = folder_ ? read_whole(*object_file(key)) : it->second.data;
  return o;
}

std::optional<std::uint64_t> FakeStore::size_of(std::string_view key) const {
  std::lock_guard g(m_);
  auto it = objects_.find(std::string(key));
  if (it == objects_.end()) return std::nullopt;
  return it->second.size;
}

std::map<std::string, StoredObject> FakeStore::objects() const {
  std::lock_guard g(m_);
  std::map<std::string, StoredObject> out;
  for (const auto& [k, o] : objects_) out.emplace(k, StoredObject{o.size, o.md5, o.etag, {}, o.parts});
  return out;
}

// Keys that start with `folder`, have more after it and contain no further '/': with "a/x" and
// "a/b/y" stored, folder "a/" gives only ("x", size), and "" gives the root keys.
std::vector<std::pair<std::string, std::uint64_t>> FakeStore::list(std::string_view folder) const {
  std::lock_guard g(m_);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& [k, o] : objects_) {
    if (k.size() <= folder.size() || k.compare(0, folder.size(), folder) != 0) continue;
    std::string rest = k.substr(folder.size());
    if (rest.find('/') == std::string::npos) out.emplace_back(rest, o.size);
  }
  return out;
}

bool FakeStore::put_object(std::string_view key, std::string data) {
  {
    StoredObject o;
    o.size = data.size();
    o.md5 = md5_of(data);
    o.etag = "\"" + o.md5 + "\"";
    FileBody file;
    std::optional<std::filesystem::path> target;
    if (folder_) {
      target = object_file(key);
      if (!target) return false;
      // The counter is shared by every store in the process, so temporary names never collide
      // between them.
      static std::atomic<std::uint64_t> count{0};
      file.open(*folder_ / "uploads" / ("put-object-" + std::to_string(++count) + ".tmp"));
      file.write(data.data(), data.size());
    } else {
      o.data = std::move(data);
    }
    std::lock_guard g(m_);
    // A failed open or write leaves the file not ok, so finish fails and false is returned with no
    // record.
    if (target && !file.finish(*target)) return false;
    objects_[std::string(key)] = std::move(o);
    ++events_;
  }
  notify();
  return true;
}

void FakeStore::set_sink(bool on) {
  std::lock_guard g(m_);
  sink_ = on;
}

void FakeStore::set_head_delay(std::chrono::milliseconds d) {
  std::lock_guard g(m_);
  head_delay_ = d;
}

void FakeStore::push_fault(PutFault f) {
  std::lock_guard g(m_);
  faults_.push_back(std::move(f));
}

void FakeStore::push_faults(std::size_t n, const PutFault& f) {
  std::lock_guard g(m_);
  // n copies, each hitting one PUT in turn.
  for (std::size_t i = 0; i < n; ++i) faults_.push_back(f);
}

void FakeStore::clear_faults() {
  std::lock_guard g(m_);
  faults_.clear();
}

std::size_t FakeStore::pending_faults() const {
  std::lock_guard g(m_);
  return faults_.size();
}

void FakeStore::release_holds(bool forever) {
  {
    std::lock_guard g(m_);
    // Each currently held body sees a new generation and goes on; forever also lets later Holds
    // pass at once.
    ++hold_generation_;
    if (forever) release_forever_ = true;
    ++events_;
  }
  cv_.notify_all();
}

std::size_t FakeStore::held() const {
  std::lock_guard g(m_);
  return held_;
}

std::vector<StoreRequest> FakeStore::requests() const {
  std::lock_guard g(m_);
  return log_;
}

std::vector<StoreRequest> FakeStore::puts() const {
  std::lock_guard g(m_);
  std::vector<StoreRequest> out;
  for (const auto& r : log_)
    if (r.method == "PUT") out.push_back(r);
  return out;
}

std::vector<std::string> FakeStore::completed_uploads() const {
  std::lock_guard g(m_);
  return completed_;
}

std::vector<std::string> FakeStore::aborted_uploads() const {
  std::lock_guard g(m_);
  return aborted_;
}

std::size_t FakeStore::max_concurrent_puts() const {
  std::lock_guard g(m_);
  return max_puts_;
}

std::size_t FakeStore::running_puts() const {
  std::lock_guard g(m_);
  return running_puts_;
}

bool FakeStore::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard g(m_);
      // events_ is read before the predicate, so an event between the check and the wait changes
      // it and the wait returns at once.
      seen = events_;
    }
    if (pred()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Also wake now and then: the predicate may look at more than the store.
    std::unique_lock lk(m_);
    // Woken by any event, or at most 20 ms later, or at the deadline.
    cv_.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(20)), [&] { return events_ != seen; });
  }
}

void FakeStore::notify() const { cv_.notify_all(); }

void FakeStore::end_request(std::size_t index, const std::function<void(StoreRequest&)>& edit) {
  {
    std::lock_guard g(m_);
    // index always comes from this store's own log, so the check guards only against misuse.
    if (index < log_.size()) {
      edit(log_[index]);
      log_[index].end_seq = ++seq_;
      log_[index].ended = std::chrono::steady_clock::now();
    }
    // Only PUT entries were counted in running_puts_, so only they lower it.
    if (log_.size() > index && log_[index].method == "PUT" && running_puts_ > 0) --running_puts_;
    ++events_;
  }
  notify();
}

}  // namespace mavrel::testing
