// A lexer of our own for the plain texts our own files hold, several times faster than nlohmann's
// (which copies each byte into its token buffers one at a time). It reads only what it can read
// exactly as nlohmann's parser does and leaves everything else to it: a \u escape, a byte that is
// not valid UTF-8 by the same table, an integer of more than 18 digits (which might not fit in 64
// bits), a number that is not finite, and anything that is not JSON.
#include "json/stream.h"

#include "json/lexing.h"


#include <array>
#include <clocale>
#include <cmath>
#include <cstdlib>

namespace mavrel::json {
namespace {

// Bytes a string holds as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

bool digit(char c) { return c >= '0' && c <= '9'; }

// The length of the well-formed UTF-8 sequence (RFC 3629, as nlohmann's lexer checks it) that
// starts with a byte >= 0x80 at p, or 0.
std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  const lexing::Utf8Lead lead = lexing::utf8_lead(p[0]);
  if (lead.follow == 0 || end - p <= lead.follow || p[1] < lead.lo || p[1] > lead.hi) return 0;
  for (int i = 2; i <= lead.follow; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return static_cast<std::size_t>(lead.follow) + 1;
}

class PlainReader {
 public:
  PlainReader(std::string_view text, SinkPtr root)
      : p_(text.data()), end_(text.data() + text.size()), reader_(std::move(root)) {}

  // True or false as read_text would answer; nothing when the text is left to nlohmann's parser.
  std::optional<bool> read() {
    Next next = Next::Value;
    for (;;) {
      space();
      if (p_ == end_) {
        if (next == Next::AfterValue && stack_.empty()) return reader_.finished();
        return std::nullopt;
      }
      switch (next) {
        case Next::ValueOrEnd:
          if (*p_ == ']') {
            ++p_;
            if (!close(Event::Type::EndArray)) return false;
            next = Next::AfterValue;
            break;
          }
          [[fallthrough]];
        case Next::Value: {
          const Lexed v = value(next);
          if (v != Lexed::Taken) return result(v);
          break;
        }
        case Next::KeyOrEnd:
          if (*p_ == '}') {
            ++p_;
            if (!close(Event::Type::EndObject)) return false;
            next = Next::AfterValue;
            break;
          }
          [[fallthrough]];
        case Next::Key: {
          if (*p_ != '"') return std::nullopt;
          if (!string()) return std::nullopt;
          if (!send(Event::Type::Key, &text_)) return false;
          space();
          if (p_ == end_ || *p_ != ':') return std::nullopt;
          ++p_;
          next = Next::Value;
          break;
        }
        case Next::AfterValue:
          if (stack_.empty()) return std::nullopt;  // more after the text's one value
          if (*p_ == ',') {
            ++p_;
            next = stack_.back() == '[' ? Next::Value : Next::Key;
          } else if (*p_ == (stack_.back() == '[' ? ']' : '}')) {
            ++p_;
            if (!close(stack_.back() == '[' ? Event::Type::EndArray : Event::Type::EndObject)) return false;
          } else {
            return std::nullopt;
          }
          break;
      }
    }
  }

 private:
  enum class Next { Value, ValueOrEnd, Key, KeyOrEnd, AfterValue };
  enum class Lexed { Taken, Refused, Unread };

  Lexed value(Next& next) {
    const char c = *p_;
    switch (c) {
      case '{':
      case '[':
        ++p_;
        stack_.push_back(c);
        next = c == '{' ? Next::KeyOrEnd : Next::ValueOrEnd;
        return send(c == '{' ? Event::Type::BeginObject : Event::Type::BeginArray) ? Lexed::Taken : Lexed::Refused;
      case '"':
        if (!string()) return Lexed::Unread;
        next = Next::AfterValue;
        return send(Event::Type::String, &text_) ? Lexed::Taken : Lexed::Refused;
      case 't':
      case 'f':
      case 'n': {
        const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
          return Lexed::Unread;
        p_ += word.size();
        next = Next::AfterValue;
        Event e{c == 'n' ? Event::Type::Null : Event::Type::Bool};
        e.boolean = c == 't';
        return reader_.feed(e) ? Lexed::Taken : Lexed::Refused;
      }
      default:
        if (c != '-' && !digit(c)) return Lexed::Unread;
        next = Next::AfterValue;
        return number();
    }
  }

  static std::optional<bool> result(Lexed l) {
    if (l == Lexed::Refused) return false;
    return std::nullopt;
  }

  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool send(Event::Type t, std::string* text = nullptr) {
    Event e{t};
    e.text = text;
    return reader_.feed(e);
  }

  bool close(Event::Type t) {
    stack_.pop_back();
    return send(t);
  }

  // A string at p_ (its opening quote) into text_; false when it is left to nlohmann's parser.
  bool string() {
    text_.clear();
    const char* from = ++p_;
    for (;;) {
      while (p_ != end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        text_.append(from, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        text_.append(from, p_);
        if (++p_ == end_) return false;
        if (!lexing::unescape_letter(*p_, text_)) return false;  // \u, or not an escape
        from = ++p_;
        continue;
      }
      if (c < 0x80) return false;  // a control character
      const std::size_t n = utf8_length(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return false;
      p_ += n;
    }
  }

  Lexed number() {
    const char* const from = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return Lexed::Unread;
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && digit(*p_)) return Lexed::Unread;
    } else {
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    const char* const whole_end = p_;
    bool fractional = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return Lexed::Unread;
      while (p_ != end_ && digit(*p_)) ++p_;
      fractional = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return Lexed::Unread;
      while (p_ != end_ && digit(*p_)) ++p_;
      fractional = true;
    }
    if (!fractional) {
      const char* d = from + (negative ? 1 : 0);
      if (whole_end - d > 18) return Lexed::Unread;  // might not fit: nlohmann's parser decides
      std::uint64_t u = 0;
      for (; d != whole_end; ++d) u = u * 10 + static_cast<std::uint64_t>(*d - '0');
      Event e{negative ? Event::Type::Negative : Event::Type::Unsigned};
      if (negative)
        e.i = -static_cast<std::int64_t>(u);
      else
        e.u = u;
      return reader_.feed(e) ? Lexed::Taken : Lexed::Refused;
    }
    raw_.assign(from, p_);
    Event e{Event::Type::Float};
    e.f = ::strtod_l(raw_.c_str(), nullptr, lexing::c_locale());
    if (!std::isfinite(e.f)) return Lexed::Unread;
    // The text as nlohmann's lexer hands it on: with the locale's decimal point.
    lexing::with_locale_point(raw_, decimal_point_);
    e.text = &raw_;
    return reader_.feed(e) ? Lexed::Taken : Lexed::Refused;
  }

  const char* p_;
  const char* const end_;
  const char decimal_point_ = *std::localeconv()->decimal_point;
  EventReader reader_;
  std::string stack_;  // the open '[' and '{'
  std::string text_;   // the last string read
  std::string raw_;    // the last float as written
};

}  // namespace

std::optional<bool> read_plain_text(std::string_view text, SinkPtr root) {
  return PlainReader(text, std::move(root)).read();
}

}  // namespace mavrel::json
