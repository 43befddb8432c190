#pragma once
// A "files" channel that records what the agent sends, with a scriptable send buffer, and
// a transfer record over it with a recording window and a private receive folder.
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_shell.hpp"
#include "support/scratch.hpp"
#include "support/webrtc_fakes.hpp"
#include "transfer/file_transfer.hpp"
#include "util/runtime.hpp"

namespace quelbrin::transfer::testing {

class FilesChannel final : public webrtc::DataChannel {
 public:
  const std::string& label() const override { return label_; }
  bool is_open() const override { return open.load(); }
  boost::asio::awaitable<bool> opened() override { co_return open.load(); }
  Status send_text(std::string_view t) override {
    std::lock_guard lk(mu);
    texts.emplace_back(t);
    return {};
  }
  Status send_binary(std::span<const std::uint8_t> bytes) override {
    if (!open.load()) return make_error("channel not open");
    if (refuse_binary.load()) return make_error("send queue full");
    std::lock_guard lk(mu);
    frames.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
  std::uint64_t buffered_amount() const override { return buffered.load(); }
  void set_message_handler(webrtc::MessageHandler) override {}

  std::vector<Json> sent_json() {
    std::lock_guard lk(mu);
    std::vector<Json> out;
    for (const auto& t : texts) out.push_back(Json::parse(t));
    return out;
  }
  std::vector<std::string> sent_texts() {
    std::lock_guard lk(mu);
    return texts;
  }
  std::vector<std::vector<std::uint8_t>> sent_frames() {
    std::lock_guard lk(mu);
    return frames;
  }
  std::size_t text_count() {
    std::lock_guard lk(mu);
    return texts.size();
  }

  std::atomic<bool> open{true};
  std::atomic<bool> refuse_binary{false};
  std::atomic<std::uint64_t> buffered{0};

 private:
  std::string label_ = "files";
  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<std::vector<std::uint8_t>> frames;
};

class TransferRig : public ::testing::Test {
 protected:
  TransferRig() {
    ::setenv("USERPROFILE", home.path().c_str(), 1);
    app.shell = shell;
    app.runtime = &rt;
  }

  std::shared_ptr<FileTransferState> make_state(Clock& clock, bool with_window = true) {
    AppHandle a = with_window ? app : AppHandle{nullptr, nullptr, &rt};
    return std::make_shared<FileTransferState>(a, "viewer-1", channel, clock);
  }

  std::filesystem::path folder() const { return home.path() / "Downloads" / "Quelbrin"; }

  // Runs `body` on the runtime and waits for it (bounded).
  template <class F>
  void run(F body) {
    webrtc::testing::run_on(rt, std::move(body));
  }

  void text(FileTransferState& s, const Json& message) {
    run([&]() -> boost::asio::awaitable<void> {
      webrtc::ChannelMessage m{false, message.dump()};
      co_await s.handle_message(m);
    });
  }
  void raw(FileTransferState& s, bool binary, std::string bytes) {
    run([&]() -> boost::asio::awaitable<void> {
      webrtc::ChannelMessage m{binary, std::move(bytes)};
      co_await s.handle_message(m);
    });
  }

  std::vector<Json> events() {
    std::vector<Json> out;
    for (const auto& e : shell->events_named("file-transfer")) out.push_back(Json::parse(e.payload));
    return out;
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e["phase"].get<std::string>());
    return out;
  }

  quelbrin::testing::ScratchDir home;
  Runtime rt{2, 1};
  std::shared_ptr<quelbrin::testing::FakeShell> shell = std::make_shared<quelbrin::testing::FakeShell>();
  AppHandle app;
  std::shared_ptr<FilesChannel> channel = std::make_shared<FilesChannel>();
};

}  // namespace quelbrin::transfer::testing
