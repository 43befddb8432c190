#include <gtk/gtk.h>

#include "platform/file_dialog.hpp"

namespace quelbrin::platform::gtk {

std::optional<std::filesystem::path> run_open_file_dialog(const OpenFileDialog& dialog) {
  GtkWidget* chooser = gtk_file_chooser_dialog_new(dialog.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                   "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT,
                                                   nullptr);
  if (chooser == nullptr) return std::nullopt;
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, dialog.filter_label.c_str());
  gtk_file_filter_add_pattern(filter, dialog.filter_pattern.c_str());
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);

  std::optional<std::filesystem::path> picked;
  if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      picked = std::filesystem::path(name);
      g_free(name);
    }
  }
  gtk_widget_destroy(chooser);
  return picked;
}

}  // namespace quelbrin::platform::gtk
