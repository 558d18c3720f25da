#pragma once
// One call of the page, answered exactly once, from any thread; the answer reaches the page on the
// UI thread (the thread that runs the default main context), in the order the answers were given
// there. A call that is dropped unanswered is rejected.
#include "common/result.h"
#include "shell/page_sink.h"
#include "shell/shell.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace mavrel::shell {

class AnswerMemory;

// A call that the page repeats (its poll): its answer goes through the document's memory of
// answers, which sends only what changed since the answer the page holds.
struct RepeatedCall {
  std::shared_ptr<AnswerMemory> memory;
  std::string document;
  std::string call;
  std::uint64_t held = 0;
};

class PendingReply {
 public:
  PendingReply(ReplySlot* slot, std::string name, std::optional<RepeatedCall> repeated = std::nullopt);
  // The last holder may be a thread of the run time: see answer().
  ~PendingReply();
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // The first answer counts; later ones are dropped.
  void answer(Result<std::string, std::string> result);

 private:
  ReplySlot* slot_;
  std::string name_;
  std::optional<RepeatedCall> repeated_;
  std::atomic<bool> answered_{false};
};

// The responder that the command handler gets for a call.
Responder responder_for(std::shared_ptr<PendingReply> pending);

}  // namespace mavrel::shell
