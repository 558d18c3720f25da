#include "json/array_split.h"

#include <array>

namespace mavrel::json {
namespace {

// The bytes that end a stretch of a string's text: its closing quote and an escape.
constexpr std::array<bool, 256> kStringStops = [] {
  std::array<bool, 256> t{};
  t[static_cast<unsigned char>('"')] = true;
  t[static_cast<unsigned char>('\\')] = true;
  return t;
}();

}  // namespace

ArraySplitter::ArraySplitter(Limits limits) : limits_(limits) {}

void ArraySplitter::unusual() {
  phase_ = Phase::Unusual;
  run_ = std::string();
}

bool ArraySplitter::mark(std::size_t at) {
  if (at - last_mark_ > limits_.max_gap) {
    unusual();
    return false;
  }
  last_mark_ = at;
  return true;
}

void ArraySplitter::add(std::string_view piece, std::vector<std::string>& runs) {
  const char* const p = piece.data();
  const std::size_t n = piece.size();
  const std::size_t base = pos_;
  pos_ += n;
  std::size_t i = 0;
  std::size_t from = 0;  // the piece's bytes before this one are in run_ (while in the array)
  while (i < n) {
    if (phase_ == Phase::Unusual) return;
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
        ++i;
        continue;
      }
      while (i < n && !kStringStops[static_cast<unsigned char>(p[i])]) ++i;
      if (i == n) break;
      if (p[i] == '\\')
        escaped_ = true;
      else
        in_string_ = false;
      ++i;
      continue;
    }
    const char c = p[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"':
        if (phase_ != Phase::In) return unusual();
        in_string_ = true;
        content_ = true;
        break;
      case '[':
      case '{':
        if (phase_ == Phase::Before && c == '[') {
          if (!mark(base + i)) return;
          phase_ = Phase::In;
          depth_ = 1;
          from = i + 1;
          run_ = "[";
          break;
        }
        if (phase_ != Phase::In) return unusual();
        if (!mark(base + i)) return;
        if (++depth_ > limits_.max_depth) return unusual();
        content_ = true;
        break;
      case ']':
      case '}':
        if (phase_ != Phase::In) return unusual();
        if (!mark(base + i)) return;
        if (--depth_ > 0) break;
        // The array's end: its last run, unless the array is empty.
        if (c != ']') return unusual();
        phase_ = Phase::After;
        if (content_) {
          run_.append(p + from, i - from);
          run_ += ']';
          runs.push_back(std::move(run_));
          ++runs_;
        } else if (runs_ > 0) {
          return unusual();  // a comma before the "]"
        }
        run_ = std::string();
        break;
      case ',':
        if (phase_ != Phase::In) return unusual();
        if (!mark(base + i)) return;
        // A comma of the array with nothing before it in its run: an empty element ("[,]"), which
        // would otherwise vanish with the run.
        if (depth_ == 1 && !content_) return unusual();
        if (depth_ == 1 && run_.size() + (i - from) >= limits_.run) {
          run_.append(p + from, i - from);
          run_ += ']';
          runs.push_back(std::move(run_));
          ++runs_;
          run_ = "[";
          from = i + 1;
          content_ = false;
        }
        break;
      case ':':
        if (phase_ != Phase::In) return unusual();
        if (!mark(base + i)) return;
        content_ = true;  // "[:]" is for the strict reader to refuse, not an empty array
        break;
      default:
        if (phase_ != Phase::In) return unusual();
        content_ = true;
        break;
    }
    ++i;
  }
  if (phase_ == Phase::In) run_.append(p + from, n - from);
}

bool ArraySplitter::finish() {
  if (phase_ != Phase::After || pos_ - last_mark_ > limits_.max_gap) unusual();
  return usual();
}

}  // namespace mavrel::json
