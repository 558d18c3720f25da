#include "shell/reply.h"

#include "shell/answer_delta.h"
#include "shell/texts.h"

#include <glib.h>

#include <utility>

namespace mavrel::shell {
namespace {

// What goes to the UI thread. The slot travels with the answer, so that it is let go there: the
// last release of WebKit's reply and of the JavaScript engine's context runs their own teardown,
// which must not run on another thread.
struct Delivery {
  ReplySlot* slot;
  Result<std::string, std::string> result;
  std::optional<RepeatedCall> repeated;

  // Made on the UI thread, in the order the replies go out: the memory of answers relies on it.
  std::string envelope() {
    if (!result) return err_envelope(result.error());
    if (repeated)
      return repeated->memory->reply(repeated->document, repeated->call, repeated->held, std::move(result).value());
    return ok_envelope(result.value());
  }
};

gboolean deliver(gpointer data) {
  auto* d = static_cast<Delivery*>(data);
  std::string envelope = d->envelope();
  // The page takes text only: bytes that are not UTF-8 (a file name from another system that a
  // writer let through) reach it as replacement characters rather than as a broken answer.
  if (!g_utf8_validate(envelope.data(), static_cast<gssize>(envelope.size()), nullptr)) {
    gchar* valid = g_utf8_make_valid(envelope.data(), static_cast<gssize>(envelope.size()));
    envelope = valid;
    g_free(valid);
  }
  return_reply(d->slot, std::move(envelope));
  return G_SOURCE_REMOVE;
}

void release(gpointer data) {
  auto* d = static_cast<Delivery*>(data);
  release_reply(d->slot);
  delete d;
}

}  // namespace

PendingReply::PendingReply(ReplySlot* slot, std::string name, std::optional<RepeatedCall> repeated)
    : slot_(slot), name_(std::move(name)), repeated_(std::move(repeated)) {}

PendingReply::~PendingReply() {
  if (!answered_.load()) answer(err(no_answer_text(name_)));
}

void PendingReply::answer(Result<std::string, std::string> result) {
  if (answered_.exchange(true)) return;
  auto* d = new Delivery{std::exchange(slot_, nullptr), std::move(result), repeated_};
  // The UI thread is the one that runs the default main context. Any other thread hands the
  // answer over through an idle source: g_main_context_invoke would run it right there whenever
  // it could take the context while the UI thread is between two iterations.
  if (g_main_context_is_owner(g_main_context_default())) {
    deliver(d);
    release(d);
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &deliver, d, &release);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

Responder responder_for(std::shared_ptr<PendingReply> pending) {
  return [pending = std::move(pending)](Result<std::string, std::string> r) { pending->answer(std::move(r)); };
}

}  // namespace mavrel::shell
