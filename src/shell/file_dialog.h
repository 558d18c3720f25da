#pragma once
// The native open dialog through which the page picks local files or folders.
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace mavrel::shell {

struct OpenDialogOptions {
  bool directory = false;  // folders are chosen, not files
  bool multiple = false;   // several may be chosen
  std::optional<std::string> title;
};

class FileDialog {
 public:
  // Answers, on the UI thread once the user has chosen: null when the dialog was cancelled, else
  // the absolute path (one) or a list of them (multiple). Paths that are not valid UTF-8 cannot
  // reach the page as text and are left out.
  using Done = std::function<void(nlohmann::json)>;
  void open(GtkWindow* parent, const OpenDialogOptions& options, Done done) const;
};

}  // namespace mavrel::shell
