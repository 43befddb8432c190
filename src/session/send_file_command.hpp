#pragma once
// The window's "send a file to the operator": pick the viewer, let the user choose a file,
// and stream it over that viewer's "files" channel. Nothing of the connection or the
// session stays locked meanwhile; a session that ends stops its transfer.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "core/signaling_context.hpp"
#include "platform/file_dialog.hpp"
#include "util/result.hpp"

namespace quelbrin {

// Shows the open-file dialog and calls `done` once with the chosen path, or with nothing
// when the user cancelled or the dialog could not be shown. Registered in the state
// registry by the desktop shell; tests register fakes.
struct FilePicker {
  using Done = std::function<void(std::optional<std::filesystem::path>)>;
  std::function<void(const platform::OpenFileDialog&, Done)> pick;
};

// The dialog of the command.
platform::OpenFileDialog send_file_dialog();

// Without a viewer id the first live session is chosen. Failure texts are the user's:
// "signaling bağlantısı hazır değil", "Aktif oturum yok", "Dosya seçimi iptal",
// "Oturum bulunamadı", "Dosya kanalı hazır değil", or the transfer's own.
boost::asio::awaitable<Status> send_file_to_viewer(const AppHandle& app, SignalingContext& context,
                                                   const std::optional<std::string>& viewer_id);

}  // namespace quelbrin
