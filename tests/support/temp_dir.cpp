/*
 * Makes a uniquely named folder under the system's temporary folder and removes it, with
 * everything in it, when the object goes away. Before removal it gives back owner permissions on
 * every folder inside. Free helpers write or read a whole file and list leftover ".tmp" names.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace mavrel::testing {

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp replaces the trailing "XXXXXX" in place, so the template must be a writable buffer;
  // "mavrel-test" becomes something like /tmp/mavrel-test-k3Zq9a.
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Every call below takes `ec`, so the destructor never throws; a failure only ends the walk
  // early or leaves files behind.
  std::error_code ec;
  // Give back permissions that a test may have taken away, so that everything can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are skipped because permissions() follows them and would change a target outside
    // the folder.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  // The iterator does not visit the root itself, so its permissions are restored separately.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream state after the write catches both a failed open and a short write.
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  // A file that cannot be opened reads as an empty string, with no error.
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<std::string> temporary_files(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With `ec`, a missing folder gives an empty list instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().extension() == ".tmp") names.push_back(e.path().filename().string());
  return names;
}

}  // namespace mavrel::testing
