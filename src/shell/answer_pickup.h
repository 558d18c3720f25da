#pragma once
// Long answers reach the page by its own scheme instead of inside the message's reply: the reply
// names a key, and the page fetches mavrel://app/answer/<key> once. A reply's text is made into a
// JavaScript string on the UI thread and copied whole to the page's process (a queue of 100,000
// items, 32 MB, held the UI thread for 0.4 s and reached the page 0.2 s later); a response is
// handed over a piece at a time and read by the page's process itself. The key is unpredictable
// and reaches only the script that made the call (the channel's token tells it apart), and an
// answer can be fetched once. UI thread only.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mavrel::shell {

class AnswerPickup {
 public:
  // Replies at least this long go by the scheme.
  static constexpr std::size_t kLeast = std::size_t{1} << 20;
  // Where the page fetches them: the page's origin, this path, the key.
  static constexpr std::string_view kPath = "/answer/";

  // Keeps `text` (moved from) for one fetch and gives the key to fetch it by (32 hexadecimal
  // digits); nothing, and `text` as it was, when no unpredictable key could be made.
  std::optional<std::string> park(std::string& text);
  // The text kept under `key`, which is forgotten; nothing when there is none.
  std::optional<std::string> take(std::string_view key);
  // Forgets every answer: those of a document that is gone.
  void forget() { kept_.clear(); }
  // The reply that sends the page to fetch the answer kept under `key`.
  static std::string fetch_reply(const std::string& key);

 private:
  // Answers that no script fetched wait here until the document changes; only the latest few are
  // kept meanwhile.
  static constexpr std::size_t kMost = 4;
  std::deque<std::pair<std::string, std::string>> kept_;  // key, text; oldest first
};

}  // namespace mavrel::shell
