#pragma once
// Files dragged over the window. The view itself takes no drops, so a dropped file never opens in
// it; the window takes lists of URIs and tells the page what happens ("enter", "over", "leave",
// "drop" with the local paths).
#include "shell/shell.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

namespace mavrel::shell {

class DropTarget {
 public:
  // Told on the UI thread: the kind of the event and, for a drop, the dropped local files' paths
  // as path_text gives them.
  using Tell = std::function<void(std::string_view type, const std::vector<std::string>* paths)>;

  // Takes drops on `window` in place of `view`.
  DropTarget(GtkWidget* window, GtkWidget* view, PathText path_text, Tell tell);
  ~DropTarget();
  DropTarget(const DropTarget&) = delete;
  DropTarget& operator=(const DropTarget&) = delete;

 private:
  static gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data);
  static gboolean send_leave(gpointer data);
  static void on_leave(GtkWidget*, GdkDragContext*, guint, gpointer data);
  static gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data);
  static void on_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                               guint time, gpointer user);
  void forget_leave();

  GtkWidget* window_;
  PathText path_text_;
  Tell tell_;
  bool inside_ = false;
  bool dropping_ = false;
  guint pending_leave_ = 0;
};

}  // namespace mavrel::shell
