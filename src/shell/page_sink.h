#pragma once
// What the window's view hands to the rest of the shell, on the UI thread. The files that speak to
// GTK and WebKit know the shell only through this, so that they stay small to compile.
#include <string>
#include <string_view>
#include <vector>

namespace mavrel::shell {

// A message of the page's channel waiting for its answer (shell/reply.h answers it).
struct ReplySlot;
// Gives the slot its answer's text (a long one goes by the page's scheme: shell/answer_pickup.h);
// on the UI thread, once.
void return_reply(ReplySlot* slot, std::string text);
// Lets the slot go; on the UI thread, once, after its answer or without one.
void release_reply(ReplySlot* slot);

class PageSink {
 public:
  // A message posted to the page's channel: its text (null when it is not a string), and whether
  // the view shows the local page.
  virtual void message(const char* text, bool local_page, ReplySlot* slot) = 0;
  // A new document was committed in the view.
  virtual void document_changed() = 0;
  // Files dragged over the window: "enter", "over", "leave", or "drop" with the dropped local
  // files' paths (the file system's bytes).
  virtual void dragged(std::string_view type, const std::vector<std::string>* paths) = 0;
  // The window was destroyed.
  virtual void window_gone() = 0;

 protected:
  ~PageSink() = default;
};

}  // namespace mavrel::shell
