/*
 * Keeps a remote folder's listing as 128-bit name digests with sizes. add appends entries in
 * listing order, seal sorts them by digest and keeps only the last of equal digests, and find
 * binary-searches the sealed index, so find is only right after seal.
 */
#include "uploader/remote_files.h"

#include "uploader/md5.h"

#include <algorithm>
#include <stdexcept>

namespace mavrel::uploader {

// The 16 digest bytes become two big-endian words: bytes 0 to 7 give high and bytes 8 to 15 give
// low.
RemoteFiles::Entry RemoteFiles::entry_of(std::string_view name, std::uint64_t size) {
  const auto d = md5_digest(name);
  const auto word = [&d](std::size_t at) {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < 8; ++i) w = (w << 8) | d[at + i];
    return w;
  };
  return Entry{word(0), word(8), size};
}

void RemoteFiles::add(std::string_view name, std::uint64_t size) {
  if (index_.size() >= kMaxFiles) throw std::length_error("remote listing too large");
  index_.push_back(entry_of(name, size));
}

bool RemoteFiles::before(const Entry& a, const Entry& b) { return a.high != b.high ? a.high < b.high : a.low < b.low; }

void RemoteFiles::seal() {
  // Stable, so that of equal names the one listed last comes last, and is the one kept.
  std::stable_sort(index_.begin(), index_.end(), before);
  std::size_t out = 0;
  for (std::size_t i = 0; i < index_.size(); ++i) {
    // In sorted order, an entry that is not before the next has an equal digest, so only the last
    // of a run is kept: digests A, A, B keep the second A and B.
    if (i + 1 < index_.size() && !before(index_[i], index_[i + 1])) continue;
    index_[out++] = index_[i];
  }
  index_.resize(out);
  index_.shrink_to_fit();
}

std::optional<std::uint64_t> RemoteFiles::find(std::string_view n) const {
  const Entry key = entry_of(n, 0);
  const auto it = std::lower_bound(index_.begin(), index_.end(), key, before);
  if (it == index_.end() || it->high != key.high || it->low != key.low) return std::nullopt;
  return it->size;
}

}  // namespace mavrel::uploader
