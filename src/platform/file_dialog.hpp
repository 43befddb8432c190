#pragma once
// The desktop's open-file dialog (single selection). GTK's file chooser on Linux.
#include <filesystem>
#include <optional>
#include <string>

namespace quelbrin::platform {

struct OpenFileDialog {
  std::string title;
  std::string filter_label;
  std::string filter_pattern;
};

namespace gtk {
// Main thread only; blocks in the dialog's own loop until the user closes it. Nothing
// when the user cancels.
std::optional<std::filesystem::path> run_open_file_dialog(const OpenFileDialog& dialog);
}  // namespace gtk

}  // namespace quelbrin::platform
