#include "platform/data_protection.h"

#include "platform/files.h"
#include "platform/texts.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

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

std::optional<std::filesystem::path> key_path() {
  auto dir = user_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "Mavrel" / "protection.key";
}

// What a look at the key file found.
struct KeyFile {
  enum class State { Good, Missing, Unusable } state = State::Missing;
  std::string why;          // Unusable: the reason, as the user reads it
  dev_t dev = 0;            // Unusable: which file it was (as the name lists it; a link is itself)
  ino_t ino = 0;
};

// Reads the key file into `key`. A key is usable only as a regular file of exactly 32 bytes,
// owned by this user, that no one else may read or change.
KeyFile read_key(const std::filesystem::path& path, Key& key) {
  KeyFile k;
  auto f = open_regular(path, Links::Refuse);
  if (f) {
    struct stat st {};
    if (::fstat(f->fd.get(), &st) != 0) k.why = texts::key_unreadable;
    else if (st.st_uid != ::geteuid()) k.why = texts::key_of_another_user;
    else if ((st.st_mode & 077) != 0) k.why = texts::key_open_to_others;
    else if (f->size != kKeySize) k.why = texts::key_of_wrong_size;
    else if (!read_exact(f->fd.get(), 0, key.bytes.data(), kKeySize)) k.why = texts::key_unreadable;
    else return KeyFile{KeyFile::State::Good};
  } else if (errno == ENOENT) {
    return k;
  } else if (errno == ELOOP) {
    k.why = texts::key_is_a_link;
  } else if (errno == EINVAL) {
    k.why = texts::key_not_a_regular_file;
  } else {
    k.why = texts::key_cannot_be_opened;
  }
  k.state = KeyFile::State::Unusable;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    k.dev = st.st_dev;
    k.ino = st.st_ino;
  }
  return k;
}

std::optional<Key> fresh_key() {
  Key k;
  if (RAND_bytes(k.bytes.data(), static_cast<int>(k.bytes.size())) != 1) return std::nullopt;
  return k;
}

std::string_view bytes_of(const Key& k) { return {reinterpret_cast<const char*>(k.bytes.data()), k.bytes.size()}; }

// Makes the key file when there is none. It is linked into place without replacing anything, so
// processes that race here all end up using the one key that got there first.
bool create_key(const std::filesystem::path& path) {
  if (!create_private_dir(path.parent_path())) return false;
  const auto fresh = fresh_key();
  return fresh && (create_file(path, bytes_of(*fresh)) || errno == EEXIST);
}

// An unusable key file is replaced by a new one, once: the same unusable file is not tried again.
enum class Replacement { Replaced, Failed, TriedBefore };

Replacement replace_key(const std::filesystem::path& path, const KeyFile& bad) {
  static std::mutex m;
  static std::set<std::tuple<std::string, dev_t, ino_t>> tried;
  std::lock_guard g(m);
  if (!tried.insert({path.string(), bad.dev, bad.ino}).second) return Replacement::TriedBefore;
  // Another process may have replaced it meanwhile; its key stands. (What is left between this
  // look and the rename is a moment in which two starting processes would both replace it.)
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_dev != bad.dev || st.st_ino != bad.ino) {
    Key probe;
    return read_key(path, probe).state == KeyFile::State::Good ? Replacement::Replaced : Replacement::Failed;
  }
  const auto fresh = fresh_key();
  return fresh && replace_file(path, bytes_of(*fresh)) ? Replacement::Replaced : Replacement::Failed;
}

// The user loses the session kept under an unusable key: they are told why they must sign in.
void tell_session_lost(const std::filesystem::path& path, const KeyFile& bad, bool replaced) {
  const std::string text = texts::session_key_unusable(path, bad.why, replaced);
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// Loads the key. A missing key is made when `create` is set; an unusable one is replaced (once),
// and with `sealed_lost` the user is told that what it sealed is lost.
bool load_key(Key& key, bool create, bool sealed_lost) {
  const auto path = key_path();
  if (!path) return false;
  const KeyFile found = read_key(*path, key);
  switch (found.state) {
    case KeyFile::State::Good:
      return true;
    case KeyFile::State::Missing:
      if (!create || !create_key(*path)) return false;
      break;
    case KeyFile::State::Unusable: {
      const Replacement r = replace_key(*path, found);
      if (r == Replacement::TriedBefore) return false;
      if (sealed_lost) tell_session_lost(*path, found, r == Replacement::Replaced);
      if (r == Replacement::Failed) return false;
      break;
    }
  }
  return read_key(*path, key).state == KeyFile::State::Good;
}

// Standard base64 with padding, as OpenSSL writes it.
std::string base64_encode(const std::vector<unsigned char>& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');  // and the NUL that OpenSSL adds
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Strict base64: only the text that base64_encode writes for some bytes is accepted (whole groups
// of four, padding only at the end, unused bits zero, no white space), which OpenSSL's decoder
// alone does not check.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view in) {
  if (in.size() % 4 != 0 || in.size() > (std::size_t{1} << 30)) return std::nullopt;
  std::vector<unsigned char> out(in.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts the padding as zero bytes.
  std::size_t pad = 0;
  while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  if (static_cast<std::size_t>(n) != out.size() || pad > out.size()) return std::nullopt;
  out.resize(out.size() - pad);
  if (base64_encode(out) != in) return std::nullopt;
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
  if (!load_key(key, /*create=*/true, /*sealed_lost=*/false)) return std::nullopt;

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
  if (!load_key(key, /*create=*/false, /*sealed_lost=*/true)) return std::nullopt;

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
