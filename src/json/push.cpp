// The strict reader for a text pushed to it piece by piece (PushReader): a lexer of our own that
// keeps its place between pieces, so that whoever receives the text reads each piece at once and
// nothing waits for the next. It reads every text as read_stream does (nlohmann's parser under the
// same bounds): the same events, the same answer.
#include "json/stream.h"

#include "common/utf8.h"
#include "json/lexing.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace mavrel::json {
namespace {

bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool space(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The whole text as an integer of type T; false when it does not fit.
template <class T>
bool read_whole(const char* first, const char* last, T& out) {
  const auto r = std::from_chars(first, last, out);
  return r.ec == std::errc() && r.ptr == last;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

class PushReader::Impl {
 public:
  Impl(SinkPtr root, StreamLimits limits) : reader_(std::move(root)), limits_(limits) {}

  bool add(std::string_view piece) {
    if (failed_) return false;
    const auto* const start = reinterpret_cast<const unsigned char*>(piece.data());
    const auto* const end = start + piece.size();
    for (const unsigned char* p = start; p != end;) {
      const std::uint64_t before = events_;
      p = step(p, end);
      if (!p) return fail();
      if (events_ != before) mark_ = taken_ + static_cast<std::size_t>(p - start);
    }
    taken_ += piece.size();
    // What the parser itself holds between two events is bounded (a token, a stretch of white
    // space), as read_stream bounds it: checked once a piece is used up.
    if (taken_ - mark_ > limits_.max_token) return fail();
    return true;
  }

  bool finish() {
    if (failed_) return false;
    if (token_ == Token::Number) {
      if (!number_complete() || !end_number()) return fail();
    } else if (token_ != Token::None) {
      return fail();
    }
    if (next_ != Next::AfterValue || !open_.empty()) return fail();
    return reader_.finished();
  }

 private:
  enum class Next { Value, ValueOrEnd, Key, KeyOrEnd, Colon, AfterValue };
  enum class Token { None, String, Number, Literal };
  // Where a number stands in its grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  enum class Num { Minus, Zero, Whole, Dot, Fraction, E, ESign, Exponent };
  // Inside a string: plain text, after a backslash, in a \u escape's hex digits, or after a high
  // surrogate's escape, awaiting the backslash and the 'u' of the low one.
  enum class Str { Text, Escape, Hex, LowBackslash, LowU };

  bool fail() {
    failed_ = true;
    return false;
  }

  bool send(Event::Type t, std::string* text = nullptr) {
    Event e{t};
    e.text = text;
    ++events_;
    return reader_.feed(e);
  }

  // Takes bytes from p on; returns where it stopped, or null when the text is refused.
  const unsigned char* step(const unsigned char* p, const unsigned char* end) {
    switch (token_) {
      case Token::String:
        return string(p, end);
      case Token::Number:
        return number(p, end);
      case Token::Literal:
        return literal(p, end);
      case Token::None:
        break;
    }
    while (p != end && space(*p)) ++p;
    if (p == end) return p;
    const unsigned char c = *p;
    switch (next_) {
      case Next::ValueOrEnd:
        if (c == ']') return close(p);
        [[fallthrough]];
      case Next::Value:
        return value(p, end);
      case Next::KeyOrEnd:
        if (c == '}') return close(p);
        [[fallthrough]];
      case Next::Key:
        if (c != '"') return nullptr;
        start_string(true);
        return p + 1;
      case Next::Colon:
        if (c != ':') return nullptr;
        next_ = Next::Value;
        return p + 1;
      case Next::AfterValue:
        if (open_.empty()) return nullptr;  // more after the text's one value
        if (c == ',') {
          next_ = open_.back() ? Next::Key : Next::Value;
          return p + 1;
        }
        if (c == (open_.back() ? '}' : ']')) return close(p);
        return nullptr;
    }
    return nullptr;
  }

  const unsigned char* value(const unsigned char* p, const unsigned char*) {
    const unsigned char c = *p;
    switch (c) {
      case '{':
      case '[':
        if (open_.size() >= limits_.max_depth) return nullptr;
        open_.push_back(c == '{');
        next_ = c == '{' ? Next::KeyOrEnd : Next::ValueOrEnd;
        return send(c == '{' ? Event::Type::BeginObject : Event::Type::BeginArray) ? p + 1 : nullptr;
      case '"':
        start_string(false);
        return p + 1;
      case 't':
      case 'f':
      case 'n':
        token_ = Token::Literal;
        word_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
        matched_ = 1;
        return p + 1;
      default:
        if (c != '-' && !digit(c)) return nullptr;
        token_ = Token::Number;
        text_.clear();
        text_ += static_cast<char>(c);
        num_ = c == '-' ? Num::Minus : c == '0' ? Num::Zero : Num::Whole;
        integral_ = true;
        return p + 1;
    }
  }

  const unsigned char* close(const unsigned char* p) {
    const bool object = open_.back();
    open_.pop_back();
    next_ = Next::AfterValue;
    return send(object ? Event::Type::EndObject : Event::Type::EndArray) ? p + 1 : nullptr;
  }

  // A value (or a key) has been read: what may follow it.
  void after_value() { next_ = Next::AfterValue; }

  const unsigned char* literal(const unsigned char* p, const unsigned char* end) {
    while (p != end && word_[matched_] != '\0') {
      if (*p != static_cast<unsigned char>(word_[matched_])) return nullptr;
      ++p;
      ++matched_;
    }
    if (word_[matched_] != '\0') return p;  // the rest in the next piece
    token_ = Token::None;
    after_value();
    Event e{word_[0] == 'n' ? Event::Type::Null : Event::Type::Bool};
    e.boolean = word_[0] == 't';
    ++events_;
    return reader_.feed(e) ? p : nullptr;
  }

  // ---- Strings

  void start_string(bool key) {
    token_ = Token::String;
    key_ = key;
    str_ = Str::Text;
    utf8_left_ = 0;
    text_.clear();
  }

  const unsigned char* string(const unsigned char* p, const unsigned char* end) {
    while (p != end) {
      const unsigned char c = *p;
      if (utf8_left_ > 0) {
        if (c < lo_ || c > hi_) return nullptr;
        text_ += static_cast<char>(c);
        ++p;
        --utf8_left_;
        lo_ = 0x80;
        hi_ = 0xBF;
        continue;
      }
      switch (str_) {
        case Str::Text: {
          // A run of printable ASCII but the quote and the backslash, taken at once.
          const unsigned char* run = p;
          while (run != end && *run >= 0x20 && *run < 0x80 && *run != '"' && *run != '\\') ++run;
          if (run != p) {
            text_.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(run - p));
            p = run;
            continue;
          }
          ++p;
          if (c == '"') return end_string() ? p : nullptr;
          if (c == '\\') {
            str_ = Str::Escape;
            continue;
          }
          if (c < 0x20 || !utf8_lead(c)) return nullptr;
          text_ += static_cast<char>(c);
          continue;
        }
        case Str::Escape:
          ++p;
          if (c == 'u') {
            str_ = Str::Hex;
            hex_ = 0;
            hex_digits_ = 0;
            continue;
          }
          if (!lexing::unescape_letter(static_cast<char>(c), text_)) return nullptr;
          str_ = Str::Text;
          continue;
        case Str::Hex: {
          const int h = hex_value(c);
          if (h < 0) return nullptr;
          ++p;
          hex_ = hex_ * 16 + static_cast<std::uint32_t>(h);
          if (++hex_digits_ < 4) continue;
          if (!escaped_code_point()) return nullptr;
          continue;
        }
        case Str::LowBackslash:
          if (c != '\\') return nullptr;
          ++p;
          str_ = Str::LowU;
          continue;
        case Str::LowU:
          if (c != 'u') return nullptr;
          ++p;
          str_ = Str::Hex;
          hex_ = 0;
          hex_digits_ = 0;
          continue;
      }
    }
    return p;
  }

  // The four hex digits of a \u escape are read: a code point, or the first half of a pair.
  bool escaped_code_point() {
    const std::uint32_t cp = hex_;
    if (high_) {
      const std::uint32_t high = *high_;
      high_.reset();
      if (cp < 0xDC00 || cp > 0xDFFF) return false;
      utf8::append(text_, 0x10000 + ((high - 0xD800) << 10) + (cp - 0xDC00));
    } else if (cp >= 0xD800 && cp <= 0xDBFF) {
      high_ = cp;
      str_ = Str::LowBackslash;
      return true;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    } else {
      utf8::append(text_, cp);
    }
    str_ = Str::Text;
    return true;
  }

  // A byte >= 0x80 that starts a well-formed UTF-8 sequence: how many bytes follow and the range
  // of the first of them.
  bool utf8_lead(unsigned char c) {
    const lexing::Utf8Lead lead = lexing::utf8_lead(c);
    utf8_left_ = lead.follow;
    lo_ = lead.lo;
    hi_ = lead.hi;
    return lead.follow > 0;
  }

  bool end_string() {
    token_ = Token::None;
    if (key_) {
      next_ = Next::Colon;
      return send(Event::Type::Key, &text_);
    }
    after_value();
    return send(Event::Type::String, &text_);
  }

  // ---- Numbers

  const unsigned char* number(const unsigned char* p, const unsigned char* end) {
    for (; p != end; ++p) {
      const unsigned char c = *p;
      switch (num_) {
        case Num::Minus:
          if (!digit(c)) return nullptr;
          num_ = c == '0' ? Num::Zero : Num::Whole;
          break;
        case Num::Zero:
        case Num::Whole:
          if (num_ == Num::Whole && digit(c)) break;
          if (c == '.') {
            num_ = Num::Dot;
            integral_ = false;
          } else if (c == 'e' || c == 'E') {
            num_ = Num::E;
            integral_ = false;
          } else {
            return end_number() ? p : nullptr;  // the byte is the next token's
          }
          break;
        case Num::Dot:
          if (!digit(c)) return nullptr;
          num_ = Num::Fraction;
          break;
        case Num::Fraction:
          if (digit(c)) break;
          if (c == 'e' || c == 'E') {
            num_ = Num::E;
          } else {
            return end_number() ? p : nullptr;
          }
          break;
        case Num::E:
          if (c == '+' || c == '-') {
            num_ = Num::ESign;
            break;
          }
          [[fallthrough]];
        case Num::ESign:
          if (!digit(c)) return nullptr;
          num_ = Num::Exponent;
          break;
        case Num::Exponent:
          if (digit(c)) break;
          return end_number() ? p : nullptr;
      }
      text_ += static_cast<char>(c);
    }
    return p;
  }

  bool number_complete() const {
    return num_ == Num::Zero || num_ == Num::Whole || num_ == Num::Fraction || num_ == Num::Exponent;
  }

  // The number in text_ is whole: its event. An integer that does not fit in 64 bits is a float,
  // as nlohmann's lexer takes it; a float that is not finite refuses the text.
  bool end_number() {
    token_ = Token::None;
    after_value();
    const char* const first = text_.data();
    const char* const last = first + text_.size();
    if (integral_) {
      Event e{text_[0] == '-' ? Event::Type::Negative : Event::Type::Unsigned};
      if (e.type == Event::Type::Negative ? read_whole(first, last, e.i) : read_whole(first, last, e.u)) {
        ++events_;
        return reader_.feed(e);
      }
    }
    Event e{Event::Type::Float};
    e.f = ::strtod_l(text_.c_str(), nullptr, lexing::c_locale());
    if (!std::isfinite(e.f)) return false;
    lexing::with_locale_point(text_, *std::localeconv()->decimal_point);
    e.text = &text_;
    ++events_;
    return reader_.feed(e);
  }

  EventReader reader_;
  const StreamLimits limits_;
  bool failed_ = false;
  std::uint64_t events_ = 0;  // events sent so far
  std::size_t taken_ = 0;      // bytes of the pieces before the current one
  std::size_t mark_ = 0;       // where the last event's token ended
  Next next_ = Next::Value;
  std::vector<bool> open_;  // the open levels: true an object, false an array

  Token token_ = Token::None;
  std::string text_;  // the string, key or number being read

  bool key_ = false;
  Str str_ = Str::Text;
  int utf8_left_ = 0;  // continuation bytes still due
  unsigned char lo_ = 0x80, hi_ = 0xBF;  // the next continuation byte's range
  std::uint32_t hex_ = 0;
  int hex_digits_ = 0;
  std::optional<std::uint32_t> high_;  // a high surrogate awaiting its low one

  Num num_ = Num::Whole;
  bool integral_ = true;  // no fraction or exponent

  const char* word_ = "";
  std::size_t matched_ = 0;
};

PushReader::PushReader(SinkPtr root, StreamLimits limits) : impl_(std::make_unique<Impl>(std::move(root), limits)) {}
PushReader::~PushReader() = default;
bool PushReader::add(std::string_view piece) { return impl_->add(piece); }
bool PushReader::finish() { return impl_->finish(); }

}  // namespace mavrel::json
