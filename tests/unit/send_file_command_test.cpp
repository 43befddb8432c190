#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/signaling_context.hpp"
#include "support/eventually.hpp"
#include "support/run_on.hpp"
#include "session/send_file_command.hpp"
#include "session/session_manager.hpp"
#include "util/runtime.hpp"
#include "viewer/viewer_services.hpp"

namespace quelbrin {
namespace {

using quelbrin::testing::eventually;

// A transfer that records the path and, when told to, holds the send until released.
class FakeFiles final : public transfer::FileTransfer {
 public:
  boost::asio::awaitable<void> handle_message(const webrtc::ChannelMessage&) override { co_return; }
  // The session's close: a held send ends with the close's text.
  boost::asio::awaitable<void> abort_all(const std::string& reason) override {
    {
      std::lock_guard lk(mu);
      aborted = reason;
      result = make_error("aborted: " + reason);
    }
    if (holding()) let_go();
    co_return;
  }
  boost::asio::awaitable<Status> send_file(const std::filesystem::path& path) override {
    {
      std::lock_guard lk(mu);
      paths.push_back(path);
    }
    if (hold) {
      auto* self = this;
      co_await async_wait_for_wakeup([self](Wakeup w) {
        std::lock_guard lk(self->mu);
        self->release = std::move(w);
      });
    }
    co_return result;
  }
  bool holding() {
    std::lock_guard lk(mu);
    return static_cast<bool>(release);
  }
  void let_go() {
    Wakeup w;
    {
      std::lock_guard lk(mu);
      w = std::move(release);
    }
    w();
  }

  std::mutex mu;
  std::vector<std::filesystem::path> paths;
  std::string aborted;
  bool hold = false;
  Status result;
  Wakeup release;
};

class FilesPeer final : public ViewerPeer {
 public:
  explicit FilesPeer(std::shared_ptr<FakeFiles> f) : files(std::move(f)) {}
  boost::asio::awaitable<Status> apply_remote_description(const std::string&, const std::string&) override {
    co_return Status{};
  }
  boost::asio::awaitable<Status> add_remote_candidate(const Json&) override { co_return Status{}; }
  boost::asio::awaitable<Result<capture::StreamSize>> switch_screen(const capture::ScreenInfo&) override {
    co_return make_error("no");
  }
  boost::asio::awaitable<void> close() override {
    if (files) co_await files->abort_all("session_closed");
  }
  std::shared_ptr<transfer::FileTransfer> file_transfer_state() const override { return files; }
  std::shared_ptr<FakeFiles> files;
};

class SendFileCommand : public ::testing::Test {
 protected:
  SendFileCommand() {
    app.state = std::make_shared<StateRegistry>();
    app.runtime = &rt;
    context = make_signaling_context("123456789", "h", {"wss://x/ws", "fallback", {}, {}, false}, "/x");
    app.state->manage(std::make_shared<FilePicker>(FilePicker{
        [this](const platform::OpenFileDialog& dialog, FilePicker::Done done) {
          std::lock_guard lk(mu);
          dialogs.push_back(dialog);
          if (on_pick) on_pick();
          if (answer_later) {
            parked = std::move(done);
          } else if (!drop_callback) {
            done(pick);
          }
        }}));
  }

  // The manager refers to the context that holds it, as a connection's does until it ends.
  ~SendFileCommand() override {
    if (auto slot = context->manager_slot->try_write()) **slot = nullptr;
  }

  void connect() {
    auto [tx, rx] = make_unbounded<Json>();
    signal_rx.emplace(std::move(rx));
    manager = make_session_manager(app, context, std::move(tx), std::make_shared<ViewerBackend>());
    **context->manager_slot->try_write() = manager;
  }
  std::shared_ptr<FakeFiles> add_session(const std::string& viewer_id, bool with_files = true) {
    auto files = with_files ? std::make_shared<FakeFiles>() : nullptr;
    auto peer = std::make_unique<FilesPeer>(files);
    auto handle = std::make_shared<AsyncMutex<WebRtcSession>>(
        WebRtcSession(viewer_id, std::move(peer), std::make_shared<std::atomic<std::uint32_t>>(1),
                      std::make_shared<std::atomic<std::uint32_t>>(1)));
    (**manager->sessions.try_write())[viewer_id] = handle;
    return files;
  }

  std::future<Status> start(std::optional<std::string> viewer_id) {
    auto promise = std::make_shared<std::promise<Status>>();
    auto fut = promise->get_future();
    auto id = std::make_shared<std::optional<std::string>>(std::move(viewer_id));
    boost::asio::co_spawn(
        rt.executor(),
        [this, promise, id]() -> boost::asio::awaitable<void> {
          Status st = co_await send_file_to_viewer(app, *context, *id);
          promise->set_value(std::move(st));
        },
        boost::asio::detached);
    return fut;
  }
  Status run(std::optional<std::string> viewer_id) {
    auto f = start(std::move(viewer_id));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.get();
  }
  std::size_t dialog_count() {
    std::lock_guard lk(mu);
    return dialogs.size();
  }

  Runtime rt{2, 1};
  AppHandle app;
  std::shared_ptr<SignalingContext> context;
  std::shared_ptr<SessionManager> manager;
  std::optional<UnboundedReceiver<Json>> signal_rx;

  std::mutex mu;
  std::vector<platform::OpenFileDialog> dialogs;
  std::optional<std::filesystem::path> pick = std::filesystem::path("/tmp/rapor.pdf");
  bool answer_later = false;
  bool drop_callback = false;
  std::function<void()> on_pick;
  FilePicker::Done parked;
};

TEST_F(SendFileCommand, RefusalsBeforeTheDialogShowNone) {
  EXPECT_EQ(run(std::nullopt).error(), "signaling bağlantısı hazır değil");
  connect();
  EXPECT_EQ(run(std::nullopt).error(), "Aktif oturum yok");
  EXPECT_EQ(dialog_count(), 0u);
}

TEST_F(SendFileCommand, FailuresAfterTheDialogInOrder) {
  connect();
  add_session("v1");
  add_session("bare", false);
  struct Case {
    std::optional<std::string> viewer;
    bool cancel;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, "Dosya seçimi iptal"},
      {"ghost", true, "Dosya seçimi iptal"},
      {"ghost", false, "Oturum bulunamadı"},
      {"bare", false, "Dosya kanalı hazır değil"},
  };
  for (const auto& c : cases) {
    pick = c.cancel ? std::nullopt : std::optional<std::filesystem::path>("/tmp/a.txt");
    EXPECT_EQ(run(c.viewer).error(), c.text) << c.viewer.value_or("-");
  }
  EXPECT_EQ(dialog_count(), cases.size());
  EXPECT_EQ(dialogs[0].title, "Quelbrin — uzak oturuma dosya gönder");
  EXPECT_EQ(dialogs[0].filter_label, "All Files");
}

TEST_F(SendFileCommand, APickerThatDropsItsCallbackCountsAsCancelled) {
  connect();
  add_session("v1");
  drop_callback = true;
  EXPECT_EQ(run(std::nullopt).error(), "Dosya seçimi iptal");
}

TEST_F(SendFileCommand, TheChosenFileGoesToTheSessionAndItsResultComesBack) {
  connect();
  auto files = add_session("v1");
  ASSERT_TRUE(run(std::nullopt));
  ASSERT_TRUE(run(std::string("v1")));
  EXPECT_EQ(files->paths, (std::vector<std::filesystem::path>{"/tmp/rapor.pdf", "/tmp/rapor.pdf"}));
  files->result = make_error("Karşı taraf dosyayı reddetti");
  EXPECT_EQ(run(std::nullopt).error(), "Karşı taraf dosyayı reddetti");
}

TEST_F(SendFileCommand, AViewerGoneWhileTheDialogIsOpenGetsNoFile) {
  connect();
  auto files = add_session("v1");
  answer_later = true;
  auto f = start(std::nullopt);
  ASSERT_TRUE(eventually([&] { return dialog_count() == 1; }));
  manager->sessions.try_write().value()->erase("v1");
  FilePicker::Done done;
  {
    std::lock_guard lk(mu);
    done = std::move(parked);
  }
  done(std::filesystem::path("/tmp/a.txt"));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get().error(), "Oturum bulunamadı");
  EXPECT_TRUE(files->paths.empty());
}

// Nothing the connection needs stays locked while the file goes out: ending the session
// (a hangup, under the map's write lock) goes ahead at once and stops the transfer.
TEST_F(SendFileCommand, NeitherTheSessionNorTheSlotIsHeldWhileTheFileGoesOut) {
  connect();
  auto files = add_session("v1");
  files->hold = true;
  auto f = start(std::nullopt);
  ASSERT_TRUE(eventually([&] { return files->holding(); }));
  auto handle = (*manager->sessions.try_read())->at("v1");
  EXPECT_TRUE(handle->try_lock());
  EXPECT_TRUE(context->manager_slot->try_write());
  // The end does not wait for the transfer: it closes the session, which aborts it.
  quelbrin::testing::run_on(
      rt, [this]() -> boost::asio::awaitable<void> { co_await end_viewer_session(*manager, "v1", true); },
      std::chrono::seconds(10));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get().error(), "aborted: session_closed");
  EXPECT_EQ(files->aborted, "session_closed");
  EXPECT_TRUE(manager->sessions.try_read().value()->empty());
}

}  // namespace
}  // namespace quelbrin
