#include "shell/file_dialog.h"

#include "uploader/path_text.h"

#include <memory>

namespace mavrel::shell {
namespace {

struct Pending {
  GtkFileChooserNative* chooser;
  bool multiple;
  FileDialog::Done done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  nlohmann::json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    auto paths = nlohmann::json::array();
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* n = names; n; n = n->next) {
      // The file system's bytes; a name that is not text travels in the form that keeps them.
      paths.push_back(uploader::pathtext::path_to_text(static_cast<const char*>(n->data)));
    }
    g_slist_free_full(names, g_free);
    if (pending->multiple)
      answer = std::move(paths);
    else if (!paths.empty())
      answer = paths.front();
  }
  gtk_native_dialog_destroy(dialog);
  g_object_unref(pending->chooser);
  pending->done(std::move(answer));
}

}  // namespace

void FileDialog::open(GtkWindow* parent, const OpenDialogOptions& options, Done done) const {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      options.title ? options.title->c_str() : nullptr, parent,
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  auto* pending = new Pending{chooser, options.multiple, std::move(done)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace mavrel::shell
