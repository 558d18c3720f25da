#include "shell/file_dialog.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <utility>

namespace mavrel::shell {
namespace {

// The folder that the next dialog opens on: where the last chosen paths were (for a chosen folder,
// the folder that holds it, so that its neighbours, the next day's card, show too). Empty until
// the first choice: then the home folder. Kept for the process only, and touched on the UI thread
// only.
std::string& last_folder() {
  static std::string folder;
  return folder;
}

// Room kept between the dialog and the main window's edges, and the size beyond which a larger
// dialog only spreads the same list further apart.
constexpr int kMargin = 40;
constexpr int kLargestWidth = 900;
constexpr int kLargestHeight = 640;

struct Pending {
  GtkFileChooserNative* chooser;
  FileDialog::Done done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  std::optional<std::vector<std::string>> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    chosen.emplace();
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    if (names) {
      gchar* folder = g_path_get_dirname(static_cast<const char*>(names->data));
      last_folder() = folder;
      g_free(folder);
    }
    for (GSList* n = names; n; n = n->next) chosen->emplace_back(static_cast<const char*>(n->data));
    g_slist_free_full(names, g_free);
  }
  gtk_native_dialog_destroy(dialog);
  g_object_unref(pending->chooser);
  auto done = std::move(pending->done);
  delete pending;
  done(std::move(chosen));
}

// Without a desktop portal, the native dialog is GTK's own dialog window, transient for the main
// window, which opens at the size it last had anywhere (or larger than a small main window) and
// wherever the window manager puts it (without one, at the screen's corner). It is sized to fit
// inside the main window and centred on it; a portal's dialog belongs to the desktop and is left
// alone.
void fit_to(GtkWindow* parent) {
  if (!parent) return;
  int x = 0, y = 0, parent_width = 0, parent_height = 0;
  gtk_window_get_position(parent, &x, &y);
  gtk_window_get_size(parent, &parent_width, &parent_height);
  const int width = std::clamp(parent_width - kMargin, 1, kLargestWidth);
  const int height = std::clamp(parent_height - kMargin, 1, kLargestHeight);
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    GtkWindow* window = GTK_WINDOW(w->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_window_get_transient_for(window) == parent &&
        gtk_widget_get_visible(GTK_WIDGET(window))) {
      gtk_window_resize(window, width, height);
      gtk_window_move(window, x + (parent_width - width) / 2, y + (parent_height - height) / 2);
    }
  }
  g_list_free(windows);
}

}  // namespace

void FileDialog::open(GtkWindow* parent, const OpenDialogOptions& options, Done done) const {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      options.title ? options.title->c_str() : nullptr, parent,
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  // Without a folder of its own the dialog opens on "Recent", which holds no camera card.
  const std::string& folder = last_folder();
  const bool known = !folder.empty() && g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), known ? folder.c_str() : g_get_home_dir());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  auto* pending = new Pending{chooser, std::move(done)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  fit_to(parent);
}

}  // namespace mavrel::shell
