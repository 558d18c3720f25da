/*
 * Turns GTK drag signals on the window into "enter", "over", "leave" and "drop" notifications for
 * the page sink, offering only a copy of URI lists. inside_ records whether a drag is over the
 * window, dropping_ whether a drop waits for its data, and pending_leave_ holds the idle source of
 * a held-back leave. A drop passes through on_drop and then on_data_received, which turns file
 * URIs into paths.
 */
#include "shell/drag_drop.h"

#include <string>
#include <vector>

namespace mavrel::shell {

// GTK signals a leave before every drop, so a leave is held back until the main loop is idle and
// dropped when a drop followed it.

DropTarget::DropTarget(GtkWidget* window, GtkWidget* view, PageSink& sink) : window_(window), sink_(sink) {
  // The view's own drop target is removed, so only the window takes drops.
  gtk_drag_dest_unset(view);
  static const GtkTargetEntry kUriList[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_dest_set(window, static_cast<GtkDestDefaults>(0), kUriList, 1, GDK_ACTION_COPY);
  g_signal_connect(window, "drag-motion", G_CALLBACK(on_motion), this);
  g_signal_connect(window, "drag-leave", G_CALLBACK(on_leave), this);
  g_signal_connect(window, "drag-drop", G_CALLBACK(on_drop), this);
  g_signal_connect(window, "drag-data-received", G_CALLBACK(on_data_received), this);
}

DropTarget::~DropTarget() {
  forget_leave();
  // Handlers are matched by this object as their data, so only the four connected here are
  // removed.
  if (window_) g_signal_handlers_disconnect_matched(window_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
}

void DropTarget::forget_leave() {
  if (pending_leave_) g_source_remove(pending_leave_);
  pending_leave_ = 0;
}

gboolean DropTarget::on_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* self = static_cast<DropTarget*>(data);
  if (gtk_drag_dest_find_target(widget, context, nullptr) == GDK_NONE) return FALSE;  // no list of URIs
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  self->forget_leave();  // moved on without leaving: the held-back leave is void
  // The first motion after entering, or after a leave was sent, reports "enter"; later ones report
  // "over".
  self->sink_.dragged(self->inside_ ? "over" : "enter", nullptr);
  self->inside_ = true;
  return TRUE;
}

gboolean DropTarget::send_leave(gpointer data) {
  auto* self = static_cast<DropTarget*>(data);
  self->pending_leave_ = 0;
  self->inside_ = false;
  self->sink_.dragged("leave", nullptr);
  return G_SOURCE_REMOVE;
}

void DropTarget::on_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* self = static_cast<DropTarget*>(data);
  // Nothing is held back when the drag was never inside, when a drop is under way, or when a leave
  // already waits.
  if (self->inside_ && !self->dropping_ && !self->pending_leave_) self->pending_leave_ = g_idle_add(&send_leave, self);
}

gboolean DropTarget::on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* self = static_cast<DropTarget*>(data);
  GdkAtom target = gtk_drag_dest_find_target(widget, context, nullptr);
  if (target == GDK_NONE) return FALSE;
  self->forget_leave();  // the leave that comes before every drop
  self->dropping_ = true;
  gtk_drag_get_data(widget, context, target, time);
  return TRUE;
}

void DropTarget::on_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                                  guint time, gpointer user) {
  auto* self = static_cast<DropTarget*>(user);
  // Data that arrives without a drop having been started here is ignored.
  if (!self->dropping_) return;
  self->dropping_ = false;
  self->inside_ = false;
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u && *u; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);  // not a local file: left out
    if (path) paths.emplace_back(path);
    g_free(path);
  }
  g_strfreev(uris);
  // The drop is reported as done and the source is not asked to delete anything, even when no URI
  // named a local file.
  gtk_drag_finish(context, TRUE, FALSE, time);
  self->sink_.dragged("drop", &paths);
}

}  // namespace mavrel::shell
