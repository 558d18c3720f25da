#pragma once
// A small file system of the test's own (tmpfs), mounted at a folder for as long as the object
// lives: a full disk, or a read-only folder, for real. Mounting needs root; tests skip without it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace mavrel::testing {

struct SmallDisk {
  explicit SmallDisk(std::filesystem::path where, unsigned long flags = 0, const char* options = "size=64k")
      : at(std::move(where)) {
    std::filesystem::create_directories(at);
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", flags, options) == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Takes every free byte.
  void fill() {
    const int fd = ::open((at / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  void free_space() { std::filesystem::remove(at / "filler"); }

  std::filesystem::path at;
  bool mounted = false;
};

}  // namespace mavrel::testing
