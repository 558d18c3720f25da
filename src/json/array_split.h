#pragma once
// Cutting the text of one long JSON array into runs of whole consecutive elements, so that the runs
// can be parsed apart (and on several threads) by the strict reader.
//
// The splitter only looks for the array's own commas: it follows strings (and their escapes) and
// nesting, and checks nothing else. Each run is handed on as an array text of its own: "[", the
// elements as written with the white space and commas between them, "]". What it guarantees:
// when every run is a JSON array of at least one element (or the text gave one lone empty run, for
// "[]"), the whole text is a JSON array whose elements are the runs' elements in order, and
// read_stream's bounds (StreamLimits, with their defaults) were nowhere near. Anything it does not
// expect of such a text (something before the "[" or after the "]" other than white space, an
// empty element at a cut, nesting or a stretch without structure beyond its bounds, a text that
// ends early) makes the text unusual: the splitter stops, and the whole text is for the strict
// reader to judge (read_stream), which may well take it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mavrel::json {

class ArraySplitter {
 public:
  struct Limits {
    // A run is cut at the first comma of the array once it holds at least this many bytes.
    std::size_t run = std::size_t{256} << 10;
    // Deeper nesting, or more bytes between two structural characters (`[]{},:` outside strings,
    // the text's start and end), make the text unusual. With at most this many bytes between them,
    // no two adjacent tokens span StreamLimits::max_token.
    std::size_t max_depth = 1024;
    std::size_t max_gap = std::size_t{256} << 10;
  };

  ArraySplitter() : ArraySplitter(Limits{}) {}
  explicit ArraySplitter(Limits limits);

  // Takes the next piece of the text; appends the runs it completes to `runs`.
  void add(std::string_view piece, std::vector<std::string>& runs);
  // The text has ended (the last run was handed on at the array's "]"). False when the text is
  // unusual.
  bool finish();
  // Nothing unusual so far.
  bool usual() const { return phase_ != Phase::Unusual; }

 private:
  enum class Phase { Before, In, After, Unusual };
  void unusual();
  // A structural character at `at`: false (and the text unusual) when the stretch before it was too long.
  bool mark(std::size_t at);

  Limits limits_;
  Phase phase_ = Phase::Before;
  bool in_string_ = false;
  bool escaped_ = false;  // a backslash in a string ended the last piece
  bool content_ = false;  // the current run holds more than white space
  std::size_t depth_ = 0;
  std::size_t pos_ = 0;   // bytes of the text taken so far
  std::size_t last_mark_ = 0;
  std::size_t runs_ = 0;  // runs handed on
  std::string run_;       // "[" and the current run's bytes so far
};

}  // namespace mavrel::json
