// The protection of the session cookie and the session file, without the network.
#include "api/session_file.h"
#include "platform/data_protection.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <sys/stat.h>

using namespace mavrel;
using mavrel::testing::read_file;
using mavrel::testing::TempDir;
using mavrel::testing::write_file;

namespace {

const std::string kOrigin = "https://service.example:443";

// Returns only the permission bits by masking st_mode with 07777, so a key created 0600 compares
// equal to 0600u whatever its file-type bits are. A failed stat returns 0xFFFFFFFF, which no
// masked mode can equal, so a missing path fails every mode check instead of passing as 0.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

// Each test gets its own user data folder, hence its own protection key.
class Session : public ::testing::Test {
 protected:
  // XDG_DATA_HOME is process-wide. Setting it before any protect call is what puts the key under
  // data/Mavrel, as key_file assumes. Tests that point it at another folder leave it there until
  // TearDown unsets it.
  void SetUp() override { ::setenv("XDG_DATA_HOME", data.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }
  // Only names where the key should appear after first use and creates nothing, so a test can
  // check that it is absent beforehand.
  std::filesystem::path key_file() const { return data / "Mavrel" / "protection.key"; }

  // Session files go under config, apart from data, so they never add to the entry count of the
  // key's folder checked below.
  TempDir data{"mavrel-data"};
  TempDir config{"mavrel-config"};
};

}  // namespace

// The first protect call must create the key: 32 bytes, mode 0600, in a folder of mode 0700. The
// result must carry the v1: prefix and must not contain the secret's text in clear.
TEST_F(Session, ProtectRoundTripsUnderAPrivateKeyMadeOnFirstUse) {
  EXPECT_FALSE(std::filesystem::exists(key_file()));
  const std::string secret = "session=abc123; not really a cookie";
  const auto a = platform::protect(secret);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->starts_with("v1:"));
  EXPECT_EQ(a->find("abc123"), std::string::npos);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(mode_of(key_file().parent_path()), 0700u);
  EXPECT_EQ(std::filesystem::file_size(key_file()), 32u);
  EXPECT_EQ(platform::unprotect(*a), secret);

  // A fresh nonce each time; the same key.
  const auto b = platform::protect(secret);
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(platform::unprotect(*b), secret);
  // An empty secret still seals to a value that unprotect accepts and opens as "", so emptiness is
  // not treated as failure on either side.
  EXPECT_EQ(platform::unprotect(*platform::protect("")), "");

  // No stray temporary files beside the key.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key_file().parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(Session, UnprotectRefusesAnythingElse) {
  const auto good = platform::protect("session=s3cret");
  ASSERT_TRUE(good);
  std::string flipped = *good;
  // Index 10 lies past the three-character prefix. Swapping between 'A' and 'B' always changes the
  // character and keeps it a base64 digit, so only the sealed bytes differ.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // All of these are refused. The prefix must match exactly, including case. The body may not be
  // missing, short, cut by four characters, padded further, followed by a newline, altered in one
  // digit or hold non-base64 characters.
  const std::string cases[] = {
      "",
      "session=s3cret",
      "v1:",
      "v1:AAAA",
      "v2:" + good->substr(3),
      "V1:" + good->substr(3),
      *good + "=",
      good->substr(0, good->size() - 4),
      flipped,
      *good + "\n",
      "v1:!!!!" + good->substr(7),
  };
  // Each case's text is streamed into the failure message, so a failure names the input that was
  // wrongly accepted.
  for (const std::string& c : cases) EXPECT_FALSE(platform::unprotect(c)) << c;

  // Only base64 as it is written is read: not texts that a lenient decoder turns into the same
  // bytes. 43 sealed bytes end in "==" after a digit with 4 unused bits.
  const auto odd = platform::protect("session=s3cret!");
  ASSERT_TRUE(odd);
  ASSERT_TRUE(odd->ends_with("==")) << *odd;
  EXPECT_EQ(platform::unprotect(*odd), "session=s3cret!");
  const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string unused_bits = *odd;
  // size() - 3 is the digit just before "==". Only its top 2 bits carry data.
  char& last = unused_bits[unused_bits.size() - 3];
  // XOR with 1 on the digit's index flips its lowest bit, one of the unused ones. For example, 'Q'
  // at index 16 becomes 'R' at index 17, so a decoder that ignores those bits would return the
  // same bytes from a different text.
  last = digits[digits.find(last) ^ 1];
  const std::string body = odd->substr(3);
  // Each text differs from what protect writes only in ways forgiving decoders often skip over.
  // These are a flipped unused bit, leading blanks, an extra padded group after the end, padding
  // in the middle, and a newline in place of the final '='.
  const std::string lenient[] = {
      unused_bits,
      "v1:    " + body,
      "v1:" + body.substr(0, body.size() - 2) + "A=" + "==",
      "v1:" + body.substr(0, 4) + "====" + body.substr(4),
      "v1:" + body.substr(0, body.size() - 1) + "\n",
  };
  for (const std::string& c : lenient) EXPECT_FALSE(platform::unprotect(c)) << c;

  // Another user's key (another data folder) cannot open it, and unprotecting never makes a key.
  TempDir other("mavrel-data");
  ::setenv("XDG_DATA_HOME", other.path().c_str(), 1);
  // The data folder now holds no key, so opening must fail. The next check shows unprotect did not
  // create a Mavrel folder while looking for one.
  EXPECT_FALSE(platform::unprotect(*good));
  EXPECT_FALSE(std::filesystem::exists(other / "Mavrel"));
}

// A key that cannot be used is replaced, once, and the user is told why they must sign in again;
// the next session is kept as usual.
TEST_F(Session, AnUnusableKeyIsReplacedOnceAndTheUserIsTold) {
  namespace fs = std::filesystem;
  // spoil damages the key at its path. why is the text expected in the warning. replaceable says
  // whether a new key can be written at that path again; a directory there cannot be replaced.
  struct Case {
    const char* what;
    std::function<void(const fs::path& key)> spoil;
    const char* why;
    bool replaceable;
  };
  const Case cases[] = {
      {"a key of the wrong size", [](const fs::path& k) { fs::resize_file(k, 16); }, "no tiene el tamaño de una clave",
       true},
      {"a key others may read", [](const fs::path& k) { fs::permissions(k, fs::perms(0644)); },
       "otros usuarios pueden leerla o cambiarla", true},
      {"a link to a key",
       [](const fs::path& k) {
         // The link points to the real key, moved two levels up and out of Mavrel. The key's bytes
         // stay intact, so the link alone is what makes it unusable.
         fs::rename(k, k.parent_path().parent_path() / "elsewhere.key");
         fs::create_symlink(k.parent_path().parent_path() / "elsewhere.key", k);
       },
       "es un enlace", true},
      {"a folder", [](const fs::path& k) { fs::remove(k); fs::create_directory(k); }, "no es un archivo normal",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh data folder per case means each case starts with no key, and the first store creates
    // it.
    TempDir fresh("mavrel-data");
    ::setenv("XDG_DATA_HOME", fresh.path().c_str(), 1);
    const fs::path key = fresh / "Mavrel" / "protection.key";
    const auto file = config / "pc-session.json";
    // Reading the cookie back before spoiling proves that the spoil, not the store, is what makes
    // the next read fail.
    api::store_session_file(file, "session=before", kOrigin);
    ASSERT_EQ(api::read_session_file(file), "session=before");
    c.spoil(key);

    ::testing::internal::CaptureStderr();
    // The read must both fail and explain itself: stderr must hold the case's reason, the key's
    // full path and the word "entrar".
    EXPECT_FALSE(api::read_session_file(file));  // sealed under the key that is gone
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(told.find(c.why), std::string::npos) << told;
    EXPECT_NE(told.find(key.string()), std::string::npos) << told;
    EXPECT_NE(told.find("entrar"), std::string::npos) << told;

    ::testing::internal::CaptureStderr();
    // A second store and read are captured again. Empty stderr shows the warning is given once,
    // not on every later use of the key.
    api::store_session_file(file, "session=after", kOrigin);
    const auto after = api::read_session_file(file);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "told once";
    // A replaceable key comes back as a regular 32-byte 0600 file and the new cookie reads back. A
    // directory stays, so nothing can be sealed and no session file may remain.
    if (c.replaceable) {
      EXPECT_EQ(after, "session=after");
      EXPECT_FALSE(fs::is_symlink(key));
      EXPECT_EQ(mode_of(key), 0600u);
      EXPECT_EQ(fs::file_size(key), 32u);
    } else {
      EXPECT_FALSE(after);
      EXPECT_FALSE(fs::exists(file)) << "no older session is left to come back";
    }
  }
}

// In each of 20 rounds, eight threads make the first protect call at once on an empty data folder.
// Every value must open afterwards, and exactly one entry in the Mavrel folder shows that one key
// was kept and no temporary file was left.
TEST_F(Session, RacingFirstUsesAgreeOnOneKey) {
  for (int round = 0; round < 20; ++round) {
    TempDir fresh("mavrel-data");
    ::setenv("XDG_DATA_HOME", fresh.path().c_str(), 1);
    // The vector is sized before the threads start and each thread writes only its own slot, so it
    // is never resized concurrently.
    std::vector<std::optional<std::string>> sealed(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sealed.size(); ++i)
      threads.emplace_back([&sealed, i] { sealed[i] = platform::protect("secret " + std::to_string(i)); });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < sealed.size(); ++i) {
      ASSERT_TRUE(sealed[i]);
      EXPECT_EQ(platform::unprotect(*sealed[i]), "secret " + std::to_string(i));
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fresh / "Mavrel"),
                            std::filesystem::directory_iterator()),
              1);
  }
}

// The XDG_DATA_HOME set in SetUp is used as it is. A relative or empty value falls back to
// $HOME/.local/share. Those checks run only when HOME is absolute.
TEST_F(Session, DataFolderFollowsXdgThenHome) {
  EXPECT_EQ(platform::user_data_dir(), data.path());
  ::setenv("XDG_DATA_HOME", "relative/path", 1);
  const char* home = std::getenv("HOME");
  if (home && *home == '/') {
    EXPECT_EQ(platform::user_data_dir(), std::filesystem::path(home) / ".local" / "share");
  }
  ::setenv("XDG_DATA_HOME", "", 1);
  if (home && *home == '/') {
    EXPECT_EQ(platform::user_data_dir(), std::filesystem::path(home) / ".local" / "share");
  }
}

TEST_F(Session, ReadingRules) {
  const auto sealed = platform::protect("session=from-the-vault");
  ASSERT_TRUE(sealed);
  const std::string p = *sealed;
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> cookie;
  };
  // A sealed or clear cookie is read. A clear one counts only if it starts with lower-case
  // "session=", even with nothing after it. Other string members are allowed, but a number, null
  // or object member rejects the file. Of repeated "cookie" members the last decides, even when
  // unusable. The file must be a single JSON object with only white space around it, no byte-order
  // mark and valid UTF-8.
  const Case cases[] = {
      {"protected value", R"({"cookie":")" + p + R"("})", "session=from-the-vault"},
      {"white space around", " \r\n\t{\"cookie\":\"" + p + "\"}\n", "session=from-the-vault"},
      {"empty object", "{}", std::nullopt},
      {"clear session cookie beside other strings", R"({"a":"x","cookie":"session=clear","z":""})", "session=clear"},
      {"clear session cookie and a number member", R"({"a":1,"cookie":"session=clear"})", std::nullopt},
      {"a null member", R"({"cookie":"session=clear","n":null})", std::nullopt},
      {"an object member", R"({"cookie":"session=clear","o":{}})", std::nullopt},
      {"clear value that is not a session cookie", R"({"cookie":"token=abc"})", std::nullopt},
      {"clear value with upper-case name", R"({"cookie":"Session=abc"})", std::nullopt},
      {"clear value session= alone", R"({"cookie":"session="})", "session="},
      {"last repeated member counts", R"({"cookie":"session=first","cookie":"session=second"})", "session=second"},
      {"last repeated member counts even when unusable", R"({"cookie":"session=first","cookie":"junk"})",
       std::nullopt},
      {"cookie a number", R"({"cookie":5})", std::nullopt},
      {"an array", R"(["session=x"])", std::nullopt},
      {"a bare string", R"("session=x")", std::nullopt},
      {"not JSON", "session=x", std::nullopt},
      {"trailing text", R"({"cookie":"session=x"}x)", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"cookie\":\"session=x\"}", std::nullopt},
      {"not UTF-8", "{\"cookie\":\"session=\xFF\"}", std::nullopt},
      {"empty file", "", std::nullopt},
      {"protected value under another key", R"({"cookie":"v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})",
       std::nullopt},
  };
  const auto file = config / "pc-session.json";
  for (const Case& c : cases) {
    // Every case overwrites the same file. The second check shows that reading never rewrites or
    // removes a file, even one it rejects.
    write_file(file, c.text);
    EXPECT_EQ(api::read_session_file(file), c.cookie) << c.what;
    EXPECT_EQ(read_file(file), c.text) << c.what << ": the file stays untouched";
  }
  // A missing path, a directory and a named pipe all read as no session. Opening a FIFO for
  // reading with no writer normally blocks, so the pipe case only finishes if the read avoids
  // that.
  std::filesystem::remove(file);
  EXPECT_FALSE(api::read_session_file(file));
  std::filesystem::create_directory(file);
  EXPECT_FALSE(api::read_session_file(file));
  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(api::read_session_file(file)) << "a pipe must not block the start";
}

TEST_F(Session, StoreWritesTheProtectedCookieAndItsOriginAndRemoves) {
  const auto file = config / "pc-session.json";
  {
    // The lock is taken around the call, as the concurrent writers below do.
    std::lock_guard lock(api::session_file_mutex());
    api::store_session_file(file, "session=Zq9-private", kOrigin);
  }
  const std::string text = read_file(file);
  // The record is compact JSON: the sealed cookie first, then the origin. It has no spaces, does
  // not contain the cookie's text, and is created with mode 0600.
  EXPECT_TRUE(text.starts_with(R"({"cookie":"v1:)")) << text;
  EXPECT_TRUE(text.ends_with(R"(","origin":"https://service.example:443"})")) << text;
  EXPECT_EQ(text.find("Zq9-private"), std::string::npos);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(api::read_session_file(file), "session=Zq9-private");

  // A nullopt cookie removes the file. Removing it again is a no-op, and the empty config folder
  // shows no temporary file was left.
  api::store_session_file(file, std::nullopt, kOrigin);
  EXPECT_FALSE(std::filesystem::exists(file));
  api::store_session_file(file, std::nullopt, kOrigin);  // nothing to remove: nothing happens
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::is_empty(config.path()));

  // A configuration "folder" that cannot hold files: the store fails quietly.
  write_file(config / "blocked", "");
  api::store_session_file(config / "blocked" / "pc-session.json", "session=x", kOrigin);
  EXPECT_EQ(read_file(config / "blocked"), "");
}

TEST_F(Session, ConcurrentStoresAndRemovalsNeverMix) {
  const auto file = config / "pc-session.json";
  std::set<std::string> cookies;
  // Every writer has its own cookie, longer than 200 bytes. The set holds exactly the values a
  // whole record can read back as.
  for (int i = 0; i < 8; ++i) cookies.insert("session=writer-" + std::to_string(i) + std::string(200, 'x'));
  std::atomic<bool> done{false};
  std::atomic<int> whole{0};
  std::atomic<int> broken{0};
  // A reader that opens the file at random moments: once open, it holds one whole record (a
  // rename never changes a file already opened), or the file is absent.
  const auto scratch = config.path().parent_path() / (config.path().filename().string() + "-scratch.json");
  std::thread reader([&] {
    while (!done) {
      std::ifstream f(file, std::ios::binary);
      if (!f) continue;
      const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      // The bytes from one open are parsed from a copy, so the check judges exactly what that open
      // saw and never the live file.
      write_file(scratch, text);
      const auto c = api::read_session_file(scratch);
      // Anything that fails to read, or reads as a value not in the set, counts as broken. An
      // absent file was skipped above and counts as neither.
      if (c && cookies.count(*c)) {
        ++whole;
      } else {
        ++broken;
      }
    }
    std::filesystem::remove(scratch);
  });
  std::vector<std::thread> writers;
  int n = 0;
  for (const std::string& c : cookies) {
    // Writers 0, 3 and 6 remove on odd k and store on even k. The others store all 40 times.
    const bool remover = n++ % 3 == 0;
    writers.emplace_back([&file, c, remover] {
      for (int k = 0; k < 40; ++k) {
        // Writers serialise on the mutex among themselves. The reader takes no lock, so this
        // checks what an unlocked reader can observe.
        std::lock_guard lock(api::session_file_mutex());
        api::store_session_file(file, remover && k % 2 ? std::nullopt : std::optional<std::string>(c), kOrigin);
      }
    });
  }
  for (auto& t : writers) t.join();
  // done is set only after every writer has joined, so the reader's last passes see the final
  // state.
  done = true;
  reader.join();
  EXPECT_EQ(broken, 0);
  // The last writer may have been a remover, so the file may be absent. If it is present, it must
  // hold one of the cookies.
  if (std::filesystem::exists(file)) {
    const auto last = api::read_session_file(file);
    ASSERT_TRUE(last);
    EXPECT_TRUE(cookies.count(*last));
  }
  // Only the session file itself may remain: no temporary files.
  for (const auto& e : std::filesystem::directory_iterator(config.path())) EXPECT_EQ(e.path(), file);
}
