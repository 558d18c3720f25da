#pragma once
// The native open dialog through which the page picks local files or folders.
#include "shell/messages.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace mavrel::shell {

class FileDialog {
 public:
  // Called on the UI thread once the user has chosen: the chosen paths as the file system gives
  // them, or nothing when the dialog was cancelled.
  using Done = std::function<void(std::optional<std::vector<std::string>>)>;
  void open(GtkWindow* parent, const OpenDialogOptions& options, Done done) const;
};

}  // namespace mavrel::shell
