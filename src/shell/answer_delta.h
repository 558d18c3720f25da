#pragma once
// Answers that the page asks for over and over (its poll of the queue's state every 400 ms) travel
// to it as what changed since the answer it already holds: nothing at all when the text is the
// same, else the members of the answer's object that changed and, inside a member that is a
// list, only the elements that changed. The bridge in the page rebuilds the answer from the one it
// holds, decoding only what changed, so a queue of many thousand items costs the page next to
// nothing while little changes. Everything here runs on the UI thread.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavrel::shell {

// Where the parts of a JSON text lie: the members of its top-level object and, for each member
// whose value is a list, the list's elements. Offsets into the text, end exclusive.
struct JsonOutline {
  struct Span {
    std::size_t begin = 0, end = 0;
  };
  struct Member {
    Span key;    // the key as written, quotes included
    Span value;  // the value as written
    std::optional<std::vector<Span>> elements;  // when the value is a list
  };
  std::vector<Member> members;
};

// The outline of a text that is one JSON object (white space around it allowed) with no key
// written twice; nothing for any other text. It follows strings and nesting only: a text that it
// outlines but that is no valid JSON fails where the page decodes the pieces.
std::optional<JsonOutline> outline_json(std::string_view text);

// The changes that turn `before` into `after`, as JSON text: a list with one entry per member of
// `after`, in its order. [key] keeps the member of `before`; [key, value] gives a new value;
// [key, null, runs] rebuilds a list from runs in order, [start, count] taking elements of the
// list in `before` and [[v, ...]] new elements.
std::string json_changes(std::string_view before, const JsonOutline& b, std::string_view after,
                         const JsonOutline& a);

// The answers last sent to one document for its repeated calls, one per call (command and
// arguments), and the replies that carry new answers relative to them. Replies reach the page in
// the order they are made, so the answer kept is the one the page holds when the next reply
// arrives. Replies:
//   {"ok":answer,"seq":n}                  the whole answer, which the page keeps as number n
//   {"same":n}                             the same text as answer n
//   {"changes":[...],"base":m,"seq":n}     answer m with the changes of json_changes, kept as n
class AnswerMemory {
 public:
  // `held` is the number of the answer to this call that the page says it holds (0: none).
  std::string reply(const std::string& document, const std::string& call, std::uint64_t held, std::string answer);

 private:
  struct Kept {
    std::uint64_t seq = 0;
    std::string text;
    std::optional<JsonOutline> outline;
  };
  std::string whole(Kept& kept, std::string answer, std::optional<JsonOutline> outline);

  std::string document_;
  std::map<std::string, Kept, std::less<>> kept_;
  std::uint64_t next_seq_ = 1;
};

}  // namespace mavrel::shell
