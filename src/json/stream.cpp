#include "json/stream.h"

#include <nlohmann/json.hpp>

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
  // The parser would skip a UTF-8 byte-order mark; JSON text here must not have one.
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  EventReader reader(std::move(root));
  Sax sax(reader);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  return ok && reader.finished();
}

}  // namespace mavrel::json
