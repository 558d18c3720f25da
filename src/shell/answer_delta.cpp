#include "shell/answer_delta.h"

#include <string_view>
#include <unordered_map>
#include <utility>

namespace mavrel::shell {
namespace {

using Span = JsonOutline::Span;

// A reader of the structure of a JSON text: strings, nesting and the separators between them.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  void skip_space() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }
  bool at_end() const { return p_ >= t_.size(); }
  char peek() const { return at_end() ? '\0' : t_[p_]; }
  bool take(char c) {
    skip_space();
    if (peek() != c) return false;
    ++p_;
    return true;
  }
  std::size_t pos() const { return p_; }

  bool string() {
    if (peek() != '"') return false;
    for (++p_; p_ < t_.size(); ++p_) {
      const unsigned char c = static_cast<unsigned char>(t_[p_]);
      if (c == '\\') {
        ++p_;
      } else if (c == '"') {
        ++p_;
        return true;
      } else if (c < 0x20) {
        return false;
      }
    }
    return false;
  }

  // One value of any kind, nested ones whole.
  bool value(Span& span) {
    skip_space();
    span.begin = p_;
    const char c = peek();
    if (c == '"') {
      if (!string()) return false;
    } else if (c == '{' || c == '[') {
      int depth = 0;
      while (p_ < t_.size()) {
        const char d = t_[p_];
        if (d == '"') {
          if (!string()) return false;
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') --depth;
        ++p_;
        if (depth == 0) break;
      }
      if (depth != 0) return false;
    } else {
      while (p_ < t_.size() && t_[p_] != ',' && t_[p_] != '}' && t_[p_] != ']' && t_[p_] != ' ' && t_[p_] != '\t' &&
             t_[p_] != '\n' && t_[p_] != '\r')
        ++p_;
      if (p_ == span.begin) return false;
    }
    span.end = p_;
    return true;
  }

  // The elements of a list that starts here.
  bool elements(std::vector<Span>& out) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      Span s;
      if (!value(s)) return false;
      out.push_back(s);
    } while (take(','));
    return take(']');
  }

 private:
  std::string_view t_;
  std::size_t p_ = 0;
};

std::string_view text_of(std::string_view text, Span s) { return text.substr(s.begin, s.end - s.begin); }

// The runs that make the list of `after` from the list of `before`: runs of old elements taken by
// their index, and runs of new elements written out.
class Runs {
 public:
  explicit Runs(std::string_view after) : after_(after) {}

  void take(std::size_t start, std::size_t count) {
    if (count == 0) return;
    if (kind_ == Kind::Take && start_ + count_ == start) {
      count_ += count;
      return;
    }
    close();
    kind_ = Kind::Take;
    start_ = start;
    count_ = count;
  }
  void add(Span element) {
    if (kind_ == Kind::Add) {
      out_ += ',';
    } else {
      close();
      kind_ = Kind::Add;
      separate();
      out_ += "[[";
    }
    out_ += text_of(after_, element);
  }
  std::string finish() {
    close();
    return "[" + out_ + "]";
  }

 private:
  enum class Kind { None, Take, Add };
  void separate() {
    if (!out_.empty()) out_ += ',';
  }
  void close() {
    if (kind_ == Kind::Take) {
      separate();
      out_ += '[' + std::to_string(start_) + ',' + std::to_string(count_) + ']';
    } else if (kind_ == Kind::Add) {
      out_ += "]]";
    }
    kind_ = Kind::None;
  }

  std::string_view after_;
  std::string out_;
  Kind kind_ = Kind::None;
  std::size_t start_ = 0, count_ = 0;
};

std::string list_changes(std::string_view before, const std::vector<Span>& b, std::string_view after,
                         const std::vector<Span>& a) {
  auto same = [&](std::size_t i, std::size_t j) { return text_of(before, b[i]) == text_of(after, a[j]); };
  std::size_t prefix = 0;
  while (prefix < b.size() && prefix < a.size() && same(prefix, prefix)) ++prefix;
  std::size_t suffix = 0;
  while (suffix < b.size() - prefix && suffix < a.size() - prefix && same(b.size() - 1 - suffix, a.size() - 1 - suffix))
    ++suffix;

  Runs runs(after);
  runs.take(0, prefix);
  if (b.size() == a.size()) {
    // Elements changed in place, the common case of a poll: compare them index by index.
    for (std::size_t i = prefix; i < a.size() - suffix; ++i) {
      if (same(i, i))
        runs.take(i, 1);
      else
        runs.add(a[i]);
    }
  } else {
    // Elements came or went: find each of the others by its text.
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(b.size() - prefix - suffix);
    for (std::size_t i = prefix; i < b.size() - suffix; ++i) index.emplace(text_of(before, b[i]), i);
    for (std::size_t j = prefix; j < a.size() - suffix; ++j) {
      auto it = index.find(text_of(after, a[j]));
      if (it != index.end())
        runs.take(it->second, 1);
      else
        runs.add(a[j]);
    }
  }
  runs.take(b.size() - suffix, suffix);
  return runs.finish();
}

}  // namespace

std::optional<JsonOutline> outline_json(std::string_view text) {
  Scanner s(text);
  JsonOutline out;
  if (!s.take('{')) return std::nullopt;
  if (!s.take('}')) {
    do {
      s.skip_space();
      JsonOutline::Member m;
      m.key.begin = s.pos();
      if (!s.string()) return std::nullopt;
      m.key.end = s.pos();
      if (!s.take(':')) return std::nullopt;
      if (!s.value(m.value)) return std::nullopt;
      if (text[m.value.begin] == '[') {
        const auto list = text.substr(m.value.begin, m.value.end - m.value.begin);
        Scanner at(list);
        std::vector<Span> elements;
        if (!at.elements(elements)) return std::nullopt;
        for (auto& e : elements) {
          e.begin += m.value.begin;
          e.end += m.value.begin;
        }
        m.elements = std::move(elements);
      }
      for (const auto& other : out.members)
        if (text_of(text, other.key) == text_of(text, m.key)) return std::nullopt;
      out.members.push_back(std::move(m));
    } while (s.take(','));
    if (!s.take('}')) return std::nullopt;
  }
  s.skip_space();
  if (!s.at_end()) return std::nullopt;
  return out;
}

std::string json_changes(std::string_view before, const JsonOutline& b, std::string_view after,
                         const JsonOutline& a) {
  std::string out = "[";
  for (const auto& m : a.members) {
    if (out.size() > 1) out += ',';
    const auto key = text_of(after, m.key);
    const JsonOutline::Member* old = nullptr;
    for (const auto& o : b.members)
      if (text_of(before, o.key) == key) old = &o;
    out += '[';
    out += key;
    if (old && text_of(before, old->value) == text_of(after, m.value)) {
      // kept as it was
    } else if (old && old->elements && m.elements) {
      out += ",null,";
      out += list_changes(before, *old->elements, after, *m.elements);
    } else {
      out += ',';
      out += text_of(after, m.value);
    }
    out += ']';
  }
  out += ']';
  return out;
}

std::string AnswerMemory::whole(Kept& kept, std::string answer, std::optional<JsonOutline> outline) {
  kept.seq = next_seq_++;
  // Written into one buffer of its size: the answer of a long queue is tens of megabytes.
  const std::string seq = std::to_string(kept.seq);
  std::string reply;
  reply.reserve(answer.size() + seq.size() + 16);
  reply.append("{\"ok\":").append(answer).append(",\"seq\":").append(seq).append("}");
  kept.text = std::move(answer);
  kept.outline = std::move(outline);
  return reply;
}

std::string AnswerMemory::reply(const std::string& document, const std::string& call, std::uint64_t held,
                                std::string answer) {
  if (document != document_) {  // another document: it holds none of the answers kept so far
    document_ = document;
    kept_.clear();
  }
  auto [it, fresh] = kept_.try_emplace(call);
  Kept& kept = it->second;
  // A page that holds nothing, or an answer newer than the one kept (it cannot: the memory was
  // cleared since), gets the whole answer. A page that holds an older one than the one kept will
  // hold the kept one when this reply arrives, since replies arrive in the order they are made.
  if (fresh || held == 0 || held > kept.seq) return whole(kept, std::move(answer), std::nullopt);
  if (answer == kept.text) return "{\"same\":" + std::to_string(kept.seq) + "}";
  if (!kept.outline) kept.outline = outline_json(kept.text);
  auto outline = outline_json(answer);
  if (!kept.outline || !outline) return whole(kept, std::move(answer), std::move(outline));
  std::string changes = json_changes(kept.text, *kept.outline, answer, *outline);
  if (changes.size() >= answer.size()) return whole(kept, std::move(answer), std::move(outline));
  const std::uint64_t base = kept.seq;
  kept.seq = next_seq_++;
  kept.text = std::move(answer);
  kept.outline = std::move(outline);
  return "{\"changes\":" + changes + ",\"base\":" + std::to_string(base) + ",\"seq\":" + std::to_string(kept.seq) +
         "}";
}

}  // namespace mavrel::shell
