/*
 * Keeps long answers under random keys until the page fetches each once: park makes a key from 16
 * random bytes and stores the text, fetch_reply names that key in a reply, and take hands the text
 * over and forgets it.
 */
#include "shell/answer_pickup.h"

#include "platform/random.h"

#include <algorithm>
#include <array>

namespace mavrel::shell {

std::optional<std::string> AnswerPickup::park(std::string& text) {
  std::array<unsigned char, 16> bytes{};
  if (!platform::random_bytes(bytes.data(), bytes.size())) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(2 * bytes.size());
  for (const unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  // With four answers already waiting, the oldest is dropped so that the new one fits.
  if (kept_.size() == kMost) kept_.pop_front();
  kept_.emplace_back(key, std::move(text));
  return key;
}

std::optional<std::string> AnswerPickup::take(std::string_view key) {
  const auto it = std::find_if(kept_.begin(), kept_.end(), [&](const auto& kept) { return kept.first == key; });
  if (it == kept_.end()) return std::nullopt;
  std::string text = std::move(it->second);
  kept_.erase(it);
  return text;
}

std::string AnswerPickup::fetch_reply(const std::string& key) { return "{\"fetch\":\"" + key + "\"}"; }

}  // namespace mavrel::shell
