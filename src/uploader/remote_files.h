#pragma once
// The kept listing of a remote folder, for the skip of files already at the destination.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace mavrel::uploader {

// The files of a remote folder: name to size, for the skip of files already there. A folder may
// hold a million files, and a listing may name any number with names of any length, so each name
// is kept as its MD5 digest, with the size, in an index sorted by digest: 24 bytes a file however
// long its name, and at most kMaxFiles files. (Two names of one digest would take each other's
// size; no two names of a folder meet so.)
class RemoteFiles {
 public:
  // A file of the listing, in the listing's order: a name met again takes the later size.
  // Throws std::length_error beyond kMaxFiles files: the listing is refused.
  void add(std::string_view name, std::uint64_t size);
  // Sorts the index once all files are in; find() needs it.
  void seal();
  std::optional<std::uint64_t> find(std::string_view name) const;
  std::size_t size() const { return index_.size(); }

  // Four times the largest folder we meet (a million files): 96 MB at most.
  static constexpr std::size_t kMaxFiles = 4'000'000;

 private:
  struct Entry {
    std::uint64_t high, low;  // the name's digest
    std::uint64_t size;
  };
  static Entry entry_of(std::string_view name, std::uint64_t size);
  // The index's order: by digest.
  static bool before(const Entry& a, const Entry& b);
  std::vector<Entry> index_;
};

}  // namespace mavrel::uploader
