#include "session/send_file_command.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // coroutine rule 5 in the README

#include <mutex>

#include "session/session_manager.hpp"
#include "util/wakeup.hpp"
#include "viewer/viewer_services.hpp"

namespace quelbrin {

namespace {

struct PickCell {
  std::mutex mu;
  std::optional<std::filesystem::path> path;
};

// Wakes the waiting command exactly once: with the picker's answer, or with nothing when
// the picker drops its callback unanswered (the event loop ended under an open request).
// The cell lives in the waiting coroutine, which cannot resume before the wake-up.
class PickAnswer {
 public:
  PickAnswer(PickCell* cell, Wakeup wake) : cell_(cell), wake_(std::move(wake)) {}
  PickAnswer(const PickAnswer&) = delete;
  PickAnswer& operator=(const PickAnswer&) = delete;
  ~PickAnswer() { finish(std::nullopt); }
  void finish(std::optional<std::filesystem::path> path) {
    Wakeup wake;
    {
      std::lock_guard lk(mu_);
      if (!wake_) return;
      wake = std::exchange(wake_, nullptr);
    }
    {
      std::lock_guard lk(cell_->mu);
      cell_->path = std::move(path);
    }
    wake();
  }

 private:
  std::mutex mu_;
  PickCell* cell_;
  Wakeup wake_;
};

boost::asio::awaitable<std::optional<std::filesystem::path>> pick_file(const FilePicker& picker,
                                                                      const platform::OpenFileDialog& dialog) {
  PickCell cell;
  PickCell* c = &cell;
  const FilePicker* p = &picker;
  const platform::OpenFileDialog* d = &dialog;
  // Only raw pointers in the co_await operand (coroutine rule 2 in the README).
  co_await async_wait_for_wakeup([c, p, d](Wakeup w) {
    auto answer = std::make_shared<PickAnswer>(c, std::move(w));
    p->pick(*d, [answer](std::optional<std::filesystem::path> path) { answer->finish(std::move(path)); });
  });
  std::lock_guard lk(cell.mu);
  co_return std::move(cell.path);
}

// The handle of the live session of `viewer_id`, looked up under the map's read lock.
boost::asio::awaitable<SessionHandle> find_session(SessionManager& manager, const std::string& viewer_id) {
  auto sessions = co_await manager.sessions.read();
  auto it = sessions->find(viewer_id);
  if (it == sessions->end()) co_return SessionHandle{};
  co_return it->second;
}

}  // namespace

platform::OpenFileDialog send_file_dialog() {
  // "*" is what shows every file here; "*.*" would hide the names without a dot.
  return {"Quelbrin — uzak oturuma dosya gönder", "All Files", "*"};
}

boost::asio::awaitable<Status> send_file_to_viewer(const AppHandle& app, SignalingContext& context,
                                                   const std::optional<std::string>& viewer_id) {
  // No lock is held across the dialog or the transfer: the connection stays free to read,
  // answer pings and end sessions meanwhile. Ending the session aborts its transfer.
  std::shared_ptr<SessionManager> manager;
  {
    auto slot = co_await context.manager_slot->read();
    manager = *slot;
  }
  if (!manager) co_return make_error("signaling bağlantısı hazır değil");

  std::string target;
  if (viewer_id) {
    target = *viewer_id;
  } else {
    auto sessions = co_await manager->sessions.read();
    if (sessions->empty()) co_return make_error("Aktif oturum yok");
    target = sessions->begin()->first;
  }

  auto picker = app.state ? app.state->get<FilePicker>() : nullptr;
  std::optional<std::filesystem::path> path;
  if (picker && picker->pick) {
    const platform::OpenFileDialog dialog = send_file_dialog();
    path = co_await pick_file(*picker, dialog);
  }
  if (!path) co_return make_error("Dosya seçimi iptal");

  SessionHandle handle = co_await find_session(*manager, target);
  if (!handle) co_return make_error("Oturum bulunamadı");

  std::shared_ptr<transfer::FileTransfer> files;
  {
    auto session = co_await handle->lock();
    files = session->file_transfer();
  }
  if (!files) co_return make_error("Dosya kanalı hazır değil");
  const std::filesystem::path chosen = *path;
  Status sent = co_await files->send_file(chosen);
  co_return sent;
}

}  // namespace quelbrin
