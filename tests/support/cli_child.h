#pragma once
// The real executable in the command-line mode, run as a child process with a home, configuration,
// data and working folder of its own under a test's folder. Header-only, for the tests that are
// built with MAVREL_BINARY (the executable's path).
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace mavrel::testing {

// The lines of a text, without their ends.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The child's environment: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME under `root`, a plain PATH, and
// the sanitizer build's settings; it works in root/work.
inline ChildOptions cli_options(const std::filesystem::path& root) {
  ChildOptions o;
  o.env = {"HOME=" + (root / "home").string(), "XDG_CONFIG_HOME=" + (root / "xdg-config").string(),
           "XDG_DATA_HOME=" + (root / "xdg-data").string(), "PATH=/usr/bin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) o.env.push_back(std::string(name) + "=" + v);
  }
  o.cwd = root / "work";
  return o;
}

// Runs the executable with `args`; it must end by itself, not by a signal.
inline ChildResult run_cli(std::vector<std::string> args, const ChildOptions& o) {
  args.insert(args.begin(), MAVREL_BINARY);
  auto r = run_child(args, o);
  EXPECT_FALSE(r.killed_at_limit);
  EXPECT_EQ(r.signal, 0);
  return r;
}

}  // namespace mavrel::testing
