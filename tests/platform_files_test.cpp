// The program's own files: whole-file replacement and reads of regular files only.
#include "platform/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace mavrel;
using namespace mavrel::testing;

namespace {

// Uses lstat so a symlink reports its own mode, not its target's; the 07777 mask keeps the
// permission, setuid, setgid and sticky bits. On failure the test is marked failed and the zeroed
// stat gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace

// The second call must replace an existing file, so the check covers overwriting as well as
// creating; the result must be mode 0600 with no temporary files left in the folder.
TEST(ReplaceFile, WritesAPrivateFileAndLeavesNoTemporary) {
  TempDir dir;
  const auto path = dir / "pc-queue.json";
  ASSERT_TRUE(platform::replace_file(path, "[1]"));
  ASSERT_TRUE(platform::replace_file(path, "[2]"));
  EXPECT_EQ(read_file(path), "[2]");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_TRUE(temporary_files(dir.path()).empty());
}

// The target's text must stay "untouched", so neither the link at the destination name nor the
// planted .tmp link may be written through.
TEST(ReplaceFile, ReplacesALinkInsteadOfWritingThroughIt) {
  TempDir dir;
  const auto target = dir / "elsewhere.txt";
  write_file(target, "untouched");
  const auto path = dir / "pc-settings.json";
  fs::create_symlink(target, path);
  // Links planted at the names an older version used for its temporary files.
  fs::create_symlink(target, dir / "pc-settings.tmp");
  ASSERT_TRUE(platform::replace_file(path, "{}"));
  EXPECT_EQ(read_file(target), "untouched");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(read_file(path), "{}");
}

// A directory at the destination makes the replacement fail; the folder must survive and no
// temporary may remain. A missing parent folder must also fail.
TEST(ReplaceFile, FailureKeepsTheOldTextAndLeavesNothingBehind) {
  TempDir dir;
  const auto path = dir / "pc-queue.json";
  fs::create_directory(path);  // nothing can be renamed over a folder
  EXPECT_FALSE(platform::replace_file(path, "[]"));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(temporary_files(dir.path()).empty());
  EXPECT_FALSE(platform::replace_file(dir / "missing" / "pc-queue.json", "[]"));
}

TEST(ReadRegularFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  const auto fifo = dir / "pc-queue.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto zero = dir / "zero";
  fs::create_symlink("/dev/zero", zero);
  const auto regular = dir / "plain";
  write_file(regular, "hello");
  fs::create_symlink(regular, dir / "link");

  struct Case {
    fs::path path;
    platform::Links links;
    std::size_t cap;
    std::optional<std::string> want;
  };
  // A FIFO would block on open or read, and /dev/zero never ends, so each must be refused. The cap
  // admits a file as large as it: "hello" is 5 bytes, so cap 5 reads it and cap 4 refuses it.
  const Case cases[] = {
      {fifo, platform::Links::Follow, 1024, std::nullopt},
      {zero, platform::Links::Follow, 1024, std::nullopt},
      {dir.path(), platform::Links::Follow, 1024, std::nullopt},
      {dir / "missing", platform::Links::Follow, 1024, std::nullopt},
      {regular, platform::Links::Follow, 1024, "hello"},
      {regular, platform::Links::Follow, 5, "hello"},
      {regular, platform::Links::Follow, 4, std::nullopt},
      {dir / "link", platform::Links::Follow, 1024, "hello"},
      {dir / "link", platform::Links::Refuse, 1024, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::read_regular_file(c.path, c.cap, c.links), c.want) << c.path;
}

TEST(ReadExact, FailsWhenTheFileEndsFirst) {
  TempDir dir;
  const auto path = dir / "clip.mov";
  write_file(path, "0123456789");
  auto f = platform::open_regular(path);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size, 10u);
  char buf[8];
  // Offset 2 with 8 bytes ends exactly at byte 10, the file's end. Offset 4 needs bytes 4 through
  // 11, past the 10-byte end, so it must fail.
  ASSERT_TRUE(platform::read_exact(f->fd.get(), 2, buf, 8));
  EXPECT_EQ(std::string(buf, 8), "23456789");
  EXPECT_FALSE(platform::read_exact(f->fd.get(), 4, buf, 8));
}

TEST(CreatePrivateDir, MakesTheFolderAndItsParents) {
  TempDir dir;
  const auto conf = dir / "home" / ".config" / "Mavrel";
  ASSERT_TRUE(platform::create_private_dir(conf));
  EXPECT_EQ(mode_of(conf), 0700u);
  // Creating a folder that already exists succeeds, but a regular file at that name must make the
  // call fail.
  EXPECT_TRUE(platform::create_private_dir(conf)) << "an existing folder is fine";
  write_file(dir / "file", "x");
  EXPECT_FALSE(platform::create_private_dir(dir / "file"));
}
