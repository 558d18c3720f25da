#include "json/stream.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <istream>
#include <streambuf>
#include <vector>

namespace mavrel::json {
namespace {

class SkipSink final : public Sink {
 public:
  Step take(Event& e) override {
    switch (e.type) {
      case Event::Type::BeginObject:
      case Event::Type::BeginArray:
        ++depth_;
        return Step::more();
      case Event::Type::EndObject:
      case Event::Type::EndArray:
        --depth_;
        break;
      case Event::Type::Key:
        return Step::more();
      default:
        break;
    }
    return depth_ == 0 ? Step::done() : Step::more();
  }

 private:
  std::size_t depth_ = 0;
};

// The parser's callbacks, turned into events.
class Sax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Sax(EventReader& reader) : reader_(reader) {}

  bool null() override { return send(Event::Type::Null); }
  bool boolean(bool b) override {
    Event e{Event::Type::Bool};
    e.boolean = b;
    return reader_.feed(e);
  }
  bool number_integer(number_integer_t n) override {
    // The parser reports every integer >= 0 as unsigned, so a zero here was written "-0".
    Event e{Event::Type::Negative};
    e.i = n;
    return reader_.feed(e);
  }
  bool number_unsigned(number_unsigned_t n) override {
    Event e{Event::Type::Unsigned};
    e.u = n;
    return reader_.feed(e);
  }
  bool number_float(number_float_t x, const string_t& raw) override {
    raw_ = raw;
    Event e{Event::Type::Float};
    e.f = x;
    e.text = &raw_;
    return reader_.feed(e);
  }
  bool string(string_t& s) override { return send(Event::Type::String, &s); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return send(Event::Type::BeginObject); }
  bool key(string_t& k) override { return send(Event::Type::Key, &k); }
  bool end_object() override { return send(Event::Type::EndObject); }
  bool start_array(std::size_t) override { return send(Event::Type::BeginArray); }
  bool end_array() override { return send(Event::Type::EndArray); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool send(Event::Type t, std::string* text = nullptr) {
    Event e{t};
    e.text = text;
    return reader_.feed(e);
  }
  EventReader& reader_;
  std::string raw_;
};


}  // namespace

SinkPtr skip_sink() { return std::make_unique<SkipSink>(); }

EventReader::EventReader(SinkPtr root) { stack_.push_back(std::move(root)); }

EventReader::~EventReader() {
  // Innermost first: a child may point into its parent's value.
  while (!stack_.empty()) stack_.pop_back();
}

bool EventReader::feed(Event& e) {
  for (;;) {
    if (stack_.empty()) return false;
    Step s = stack_.back()->take(e);
    switch (s.kind) {
      case Step::Kind::Fail:
        return false;
      case Step::Kind::More:
        return true;
      case Step::Kind::Done:
        return end_top();
      case Step::Kind::Push:
        stack_.push_back(std::move(s.child));
        if (!s.again) return true;
        break;  // the event goes to the child
    }
  }
}

bool EventReader::end_top() {
  for (;;) {
    stack_.pop_back();
    if (stack_.empty()) {
      finished_ = true;
      return true;
    }
    Step s = stack_.back()->child_done();
    if (s.kind == Step::Kind::Fail) return false;
    if (s.kind != Step::Kind::Done) return true;
  }
}

bool read_text(std::string_view text, SinkPtr root) {
  // The parser would skip a UTF-8 byte-order mark; JSON text here must not have one. It also takes
  // a NUL byte for the end of the text ("[]\0junk" would read as "[]"), where JSON has none.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return false;
  EventReader reader(std::move(root));
  Sax sax(reader);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  return ok && reader.finished();
}

namespace {

// The pieces as the stream buffer that nlohmann's parser reads, which also keeps the parser's own
// memory bounded: it ends the text (a parse error) once a token grows beyond the limit.
class PieceBuf final : public std::streambuf {
 public:
  PieceBuf(Pieces& pieces, std::size_t max_token) : pieces_(pieces), max_token_(max_token) {}

  // Where the parser stands: bytes handed to it so far.
  std::size_t position() const { return base_ + static_cast<std::size_t>(gptr() - eback()); }
  void mark() { mark_ = position(); }
  bool refused() const { return refused_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (refused_) return traits_type::eof();
    if (position() - mark_ > max_token_) {
      refused_ = true;
      return traits_type::eof();
    }
    base_ = position();
    std::string_view piece = pieces_.next();
    if (first_) {
      // A byte-order mark is refused, as read_text refuses it; it may span pieces.
      first_ = false;
      while (!piece.empty() && head_.size() + piece.size() < 3) {
        head_.append(piece);
        piece = pieces_.next();
      }
      if (!head_.empty()) {
        head_.append(piece);
        piece = head_;
      }
      if (piece.starts_with("\xEF\xBB\xBF")) {
        refused_ = true;
        return traits_type::eof();
      }
    }
    if (piece.empty()) return traits_type::eof();
    // The parser takes a NUL byte for the text's end, and would accept what stands before it.
    if (piece.find('\0') != std::string_view::npos) {
      refused_ = true;
      return traits_type::eof();
    }
    char* p = const_cast<char*>(piece.data());  // only read through the get area
    setg(p, p, p + piece.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  Pieces& pieces_;
  const std::size_t max_token_;
  std::size_t base_ = 0;  // bytes of the pieces before the current one
  std::size_t mark_ = 0;  // where the last event ended
  bool first_ = true;
  bool refused_ = false;
  std::string head_;
};

// Events of a streamed text: each one marks where the next token starts, and nesting is bounded.
class StreamSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  StreamSax(Sax& inner, PieceBuf& buf, std::size_t max_depth) : inner_(inner), buf_(buf), max_depth_(max_depth) {}

  bool null() override { return mark(inner_.null()); }
  bool boolean(bool b) override { return mark(inner_.boolean(b)); }
  bool number_integer(number_integer_t n) override { return mark(inner_.number_integer(n)); }
  bool number_unsigned(number_unsigned_t n) override { return mark(inner_.number_unsigned(n)); }
  bool number_float(number_float_t x, const string_t& raw) override { return mark(inner_.number_float(x, raw)); }
  bool string(string_t& s) override { return mark(inner_.string(s)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t n) override { return deeper() && mark(inner_.start_object(n)); }
  bool key(string_t& k) override { return mark(inner_.key(k)); }
  bool end_object() override {
    --depth_;
    return mark(inner_.end_object());
  }
  bool start_array(std::size_t n) override { return deeper() && mark(inner_.start_array(n)); }
  bool end_array() override {
    --depth_;
    return mark(inner_.end_array());
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool mark(bool ok) {
    buf_.mark();
    return ok;
  }
  bool deeper() { return ++depth_ <= max_depth_; }
  Sax& inner_;
  PieceBuf& buf_;
  const std::size_t max_depth_;
  std::size_t depth_ = 0;
};

}  // namespace

bool read_stream(Pieces& text, SinkPtr root, StreamLimits limits) {
  EventReader reader(std::move(root));
  Sax sax(reader);
  PieceBuf buf(text, limits.max_token);
  StreamSax counted(sax, buf, limits.max_depth);
  std::istream in(&buf);
  const bool ok = nlohmann::json::sax_parse(in, &counted, nlohmann::json::input_format_t::json, /*strict=*/true,
                                            /*ignore_comments=*/false);
  return ok && !buf.refused() && reader.finished();
}

bool read_file(int fd, std::uint64_t size, SinkPtr root) {
  // The file's first `size` bytes, a block at a time; a read failure or an early end ends them.
  class FilePieces final : public Pieces {
   public:
    FilePieces(int fd, std::uint64_t left) : fd_(fd), left_(left), block_(64 * 1024) {}
    std::string_view next() override {
      while (left_ > 0 && !failed_) {
        const ssize_t n = ::read(fd_, block_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block_.size(), left_)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          failed_ = true;
          break;
        }
        left_ -= static_cast<std::uint64_t>(n);
        return {block_.data(), static_cast<std::size_t>(n)};
      }
      return {};
    }
    bool complete() const { return left_ == 0 && !failed_; }

   private:
    int fd_;
    std::uint64_t left_;
    bool failed_ = false;
    std::vector<char> block_;
  };
  FilePieces pieces(fd, size);
  return read_stream(pieces, std::move(root)) && pieces.complete();
}

}  // namespace mavrel::json
