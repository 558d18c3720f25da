#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it at the end.
#include <filesystem>
#include <string>
#include <vector>

namespace mavrel::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "mavrel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Writes a file whole, creating missing parent folders.
void write_file(const std::filesystem::path& p, const std::string& bytes);
std::string read_file(const std::filesystem::path& p);
// The names of the temporary files ("*.tmp") left in a folder.
std::vector<std::string> temporary_files(const std::filesystem::path& dir);

}  // namespace mavrel::testing
