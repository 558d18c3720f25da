#pragma once
// Reading JSON while it is parsed. The parser's events go to a stack of sinks, each reading one
// value: a sink takes the events of its own level and pushes a child sink for each value nested
// in it. So a reader keeps only what it wants (a skipped member costs nothing, however large), and
// it can refuse a text at the first event that breaks its rules instead of after building a tree
// of the whole text.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavrel::json {

struct Event {
  enum class Type { Null, Bool, Unsigned, Negative, Float, String, Key, BeginObject, EndObject, BeginArray, EndArray };
  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t u = 0;  // Unsigned: a whole number >= 0 written without fraction or exponent
  std::int64_t i = 0;   // Negative: a whole number < 0 written so, or 0 for the text "-0"
  double f = 0;         // Float: a number with fraction or exponent, or an integer too big for 64 bits
  // String and Key: the decoded text, which a sink may move from. Float: the number as written.
  std::string* text = nullptr;
};

class Sink;
using SinkPtr = std::unique_ptr<Sink>;

// What a sink makes of an event.
struct Step {
  enum class Kind {
    Fail,  // the text breaks the reader's rules: reading stops
    More,  // taken; more events of this sink's value follow
    Done,  // taken; this sink's value is complete
    Push,  // `child` reads the next value; with `again`, the event starts that value and goes to it
  };
  Kind kind = Kind::Fail;
  SinkPtr child;
  bool again = false;

  static Step fail() { return {}; }
  static Step more() { return {Kind::More, nullptr, false}; }
  static Step done() { return {Kind::Done, nullptr, false}; }
  static Step push(SinkPtr child, bool again) { return {Kind::Push, std::move(child), again}; }
};

class Sink {
 public:
  virtual ~Sink() = default;
  // One event of this sink's value at its own level.
  virtual Step take(Event& e) = 0;
  // The child pushed last has read its whole value. Done ends this sink's value with it.
  virtual Step child_done() { return Step::more(); }
};

// Reads a whole value and keeps nothing of it.
SinkPtr skip_sink();

// Delivers events to a stack of sinks that starts with `root`.
class EventReader {
 public:
  explicit EventReader(SinkPtr root);
  ~EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;
  // False when a sink refused the event (or an event came after the root's value ended).
  bool feed(Event& e);
  // The root's value is complete.
  bool finished() const { return finished_; }

 private:
  bool end_top();
  std::vector<SinkPtr> stack_;
  bool finished_ = false;
};

// read_text's reading for the plain texts of our own files, by a lexer several times faster:
// strings of valid UTF-8 with no \u escape, integers of at most 18 digits, finite numbers. For
// every text it reads it gives the sinks the same events and answers as read_text; nothing when
// the text holds anything else (or is not JSON at all): what the sinks did is then to be dropped,
// and the text read by read_text with fresh ones.
std::optional<bool> read_plain_text(std::string_view text, SinkPtr root);

// Reads the text (exactly one JSON value by RFC 8259, with only JSON white space around it, no
// byte-order mark, strings valid UTF-8, any depth) into the root sink. False when the text is not
// such a value or a sink refused it.
bool read_text(std::string_view text, SinkPtr root);

// A text that arrives piece by piece: each call of next() gives the next piece, which stays valid
// until the following call, or an empty one at the end of the text. next() may wait for a piece.
class Pieces {
 public:
  virtual ~Pieces() = default;
  virtual std::string_view next() = 0;
};

// Bounds on what the parser itself holds while it reads a text of any length, whatever the sinks
// keep: a token (a string, a number, white space) longer than max_token bytes, or nesting deeper
// than max_depth, makes the text unreadable.
// The defaults are far beyond any legitimate text (a name or a path is a few hundred bytes; a
// record nests four deep) and keep the parser's own memory within a few MiB: one pending token,
// and one bit per open level.
struct StreamLimits {
  std::size_t max_token = std::size_t{1} << 20;
  std::size_t max_depth = std::size_t{1} << 22;
};

// read_text's reading for a text read piece by piece as the parser needs it: memory grows with
// what the sinks keep, not with the text. Stops at the first fault, without reading further.
bool read_stream(Pieces& text, SinkPtr root, StreamLimits limits = {});

// read_stream's reading for a text pushed to the reader piece by piece as it arrives, by whoever
// receives it (an HTTP transfer's callback): each piece is read at once, and nothing waits for the
// next. The same events, answers and bounds as read_stream.
class PushReader {
 public:
  explicit PushReader(SinkPtr root, StreamLimits limits = {});
  ~PushReader();
  PushReader(const PushReader&) = delete;
  PushReader& operator=(const PushReader&) = delete;
  // Reads the next piece. False once the text is refused (its rules, a sink, a bound): nothing more
  // is read, and finish() says false.
  bool add(std::string_view piece);
  // The text has ended: whether it was one value that the sinks accepted.
  bool finish();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The same for the first `size` bytes of an open file, read from its current offset a block at a
// time, so that only what the sinks keep stays in memory. False also when the file cannot be read
// or ends before `size` bytes.
bool read_file(int fd, std::uint64_t size, SinkPtr root);

}  // namespace mavrel::json
