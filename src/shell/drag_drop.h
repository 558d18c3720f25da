#pragma once
// Files dragged over the window. The view itself takes no drops, so a dropped file never opens in
// it; the window takes lists of URIs and tells the sink what happens ("enter", "over", "leave",
// "drop" with the dropped local files' paths).
#include "shell/page_sink.h"

#include <gtk/gtk.h>

namespace mavrel::shell {

class DropTarget {
 public:
  // Takes drops on `window` in place of `view`.
  DropTarget(GtkWidget* window, GtkWidget* view, PageSink& sink);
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
  PageSink& sink_;
  bool inside_ = false;
  bool dropping_ = false;
  guint pending_leave_ = 0;
};

}  // namespace mavrel::shell
