#include "platform/data_protection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mavrel::platform {
namespace {

constexpr std::string_view kPrefix = "v1:";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Bound to every sealed value, so that a value sealed for some other purpose under the same key
// never passes for one of ours.
constexpr std::string_view kContext = "Mavrel data protection v1";

// The key bytes, wiped when they go out of scope.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool close_checked() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::optional<std::filesystem::path> key_path() {
  auto dir = user_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "Mavrel" / "protection.key";
}

// Reads the key file: a regular file of exactly 32 bytes. Returns false when it is missing (errno
// ENOENT) or unusable.
bool read_key(const std::filesystem::path& path, Key& key) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize)) {
    errno = EINVAL;
    return false;
  }
  std::size_t got = 0;
  while (got < kKeySize) {
    const ssize_t r = ::read(fd.get(), key.bytes.data() + got, kKeySize - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      errno = EIO;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Makes the key file when there is none. The new key is written to a private temporary file and
// then linked into place without replacing anything, so processes that race here all end up
// using the one key that got there first.
bool create_key(const std::filesystem::path& path) {
  std::error_code ec;
  const auto dir = path.parent_path();
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;

  Key fresh;
  if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1) return false;
  std::array<unsigned char, 8> tag{};
  if (RAND_bytes(tag.data(), static_cast<int>(tag.size())) != 1) return false;
  char name[64];
  std::snprintf(name, sizeof name, ".protection.key.%ld.%02x%02x%02x%02x%02x%02x%02x%02x.tmp",
                static_cast<long>(::getpid()), tag[0], tag[1], tag[2], tag[3], tag[4], tag[5], tag[6], tag[7]);
  const auto tmp = dir / name;
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return false;
    const bool ok = write_all(fd.get(), fresh.bytes.data(), fresh.bytes.size()) && ::fsync(fd.get()) == 0 &&
                    fd.close_checked();
    if (!ok) {
      ::unlink(tmp.c_str());
      return false;
    }
  }
  bool placed = ::link(tmp.c_str(), path.c_str()) == 0;
  if (!placed && errno != EEXIST) {
    // File systems without hard links: a rename that refuses to replace does the same.
    placed = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0;
    if (!placed && errno != EEXIST) {
      ::unlink(tmp.c_str());
      return false;
    }
  }
  ::unlink(tmp.c_str());
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return true;
}

bool load_key(Key& key, bool create) {
  const auto path = key_path();
  if (!path) return false;
  if (read_key(*path, key)) return true;
  if (!create || errno != ENOENT) return false;
  if (!create_key(*path)) return false;
  return read_key(*path, key);
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(const std::vector<unsigned char>& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (i + 1 < in.size() ? std::uint32_t{in[i + 1]} << 8 : 0) |
                            (i + 2 < in.size() ? std::uint32_t{in[i + 2]} : 0);
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += i + 1 < in.size() ? kB64[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kB64[n & 63] : '=';
  }
  return out;
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict base64: whole groups of four, padding only at the end, unused bits zero.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    const std::size_t pad = last ? (in[i + 3] == '=') + (in[i + 2] == '=' && in[i + 3] == '=') : 0;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int v = 0;
      if (k < 4 - pad) {
        v = b64_value(in[i + k]);
        if (v < 0) return std::nullopt;
      }
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<unsigned char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<unsigned char>(n >> 8));
    if (pad < 1) out.push_back(static_cast<unsigned char>(n));
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> user_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return std::filesystem::path(home) / ".local" / "share";
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return std::filesystem::path(found->pw_dir) / ".local" / "share";
  return std::nullopt;
}

std::optional<std::string> protect(std::string_view secret) {
  // A small secret is all this is for; the bound keeps the lengths within the cipher's int range.
  if (secret.size() > (std::size_t{1} << 24)) return std::nullopt;
  Key key;
  if (!load_key(key, /*create=*/true)) return std::nullopt;

  std::vector<unsigned char> sealed(kNonceSize + secret.size() + kTagSize);
  unsigned char* nonce = sealed.data();
  unsigned char* body = nonce + kNonceSize;
  unsigned char* tag = body + secret.size();
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return std::nullopt;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kContext.data()),
                        static_cast<int>(kContext.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(secret.data()),
                        static_cast<int>(secret.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1)
    return std::nullopt;
  return std::string(kPrefix) + base64_encode(sealed);
}

std::optional<std::string> unprotect(std::string_view text) {
  if (!text.starts_with(kPrefix)) return std::nullopt;
  auto sealed = base64_decode(text.substr(kPrefix.size()));
  if (!sealed || sealed->size() < kNonceSize + kTagSize) return std::nullopt;
  Key key;
  if (!load_key(key, /*create=*/false)) return std::nullopt;

  const std::size_t body_size = sealed->size() - kNonceSize - kTagSize;
  unsigned char* nonce = sealed->data();
  unsigned char* body = nonce + kNonceSize;
  unsigned char* tag = body + body_size;
  std::string out(body_size, '\0');
  auto* clear = reinterpret_cast<unsigned char*>(out.data());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kContext.data()),
                        static_cast<int>(kContext.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), clear, &len, body, static_cast<int>(body_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), clear + len, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace mavrel::platform
