#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

#include "support/file_transfer_fixture.hpp"
#include "transfer/file_chunk.hpp"

namespace quelbrin::transfer {
namespace {

using testing::TransferRig;

using quelbrin::testing::eventually;

class FileSend : public TransferRig {
 protected:
  // Starts send_file on the runtime; the result arrives in the future.
  std::future<Status> start_send(FileTransferState& s, std::filesystem::path path) {
    auto promise = std::make_shared<std::promise<Status>>();
    auto fut = promise->get_future();
    auto p = std::make_shared<std::filesystem::path>(std::move(path));
    boost::asio::co_spawn(
        rt.executor(),
        [&s, promise, p]() -> boost::asio::awaitable<void> {
          Status st = co_await s.send_file(*p);
          promise->set_value(std::move(st));
        },
        boost::asio::detached);
    return fut;
  }
  // The id of the offer the agent sent, once it is there.
  std::string offered_id() {
    std::string id;
    EXPECT_TRUE(eventually([&] {
      for (const auto& j : channel->sent_json()) {
        if (j["t"] == "file_offer") id = j["id"].get<std::string>();
      }
      return !id.empty();
    }));
    return id;
  }
  Status finish(std::future<Status>& f) {
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the send did not end";
      return make_error("the send did not end");
    }
    return f.get();
  }
  std::filesystem::path file_of(std::size_t size, const std::string& name = "veri.bin") {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 1);
    quelbrin::testing::write_file(home / name, bytes);
    return home / name;
  }
  std::vector<std::string> progress_of(const std::vector<Json>& ev) {
    std::vector<std::string> out;
    for (const auto& e : ev) {
      if (e["phase"] == "progress") out.push_back(std::to_string(e["received"].get<std::uint64_t>()));
    }
    return out;
  }

  ManualClock manual;
};

TEST_F(FileSend, AcceptedFileGoesOutInChunksWithHeadersThenDone) {
  auto s = make_state(real_clock());
  const auto path = file_of(131073, "rapor<1>.pdf");
  auto f = start_send(*s, path);
  const std::string id = offered_id();
  EXPECT_EQ(channel->sent_texts()[0], R"({"id":")" + id + R"(","name":"rapor_1_.pdf","size":131073,"t":"file_offer"})");
  text(*s, Json{{"t", "file_accept"}, {"id", id}});
  ASSERT_TRUE(finish(f));

  auto frames = channel->sent_frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].size(), 20u + 131072u);
  EXPECT_EQ(frames[1].size(), 21u);
  const std::string content = quelbrin::testing::read_file(path);
  for (std::uint32_t i = 0; i < 2; ++i) {
    const std::string bytes(frames[i].begin(), frames[i].end());
    auto chunk = parse_chunk(bytes);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(id_hex(chunk->id), id);
    EXPECT_EQ(chunk->index, i);
    EXPECT_TRUE(chunk->payload == content.substr(i * 131072, 131072)) << "chunk " << i;
  }
  EXPECT_EQ(channel->sent_json().back(), (Json{{"t", "file_done"}, {"id", id}}));
  EXPECT_EQ(phases(), (std::vector<std::string>{"sending", "progress", "sent"}));
  auto ev = events();
  EXPECT_EQ(ev[0], (Json{{"viewerId", "viewer-1"}, {"phase", "sending"}, {"id", id}, {"name", "rapor_1_.pdf"},
                         {"size", 131073}}));
  EXPECT_EQ(ev[1], (Json{{"viewerId", "viewer-1"}, {"phase", "progress"}, {"id", id}, {"received", 131073},
                         {"size", 131073}, {"direction", "out"}}));
  EXPECT_FALSE(s->sending());
}

TEST_F(FileSend, ProgressAfterEveryFourthChunkAndAtTheEnd) {
  struct Case {
    std::size_t size;
    std::vector<std::string> progress;
  };
  for (const Case& c : {Case{131072, {"131072"}}, Case{1 << 20, {"524288", "1048576"}},
                        Case{(1 << 20) + 5, {"524288", "1048576", "1048581"}}}) {
    auto ch = std::make_shared<testing::FilesChannel>();
    channel = ch;
    shell->events.clear();
    auto s = make_state(real_clock());
    auto f = start_send(*s, file_of(c.size));
    text(*s, Json{{"t", "file_accept"}, {"id", offered_id()}});
    ASSERT_TRUE(finish(f));
    EXPECT_EQ(progress_of(events()), c.progress) << c.size;
  }
}

TEST_F(FileSend, RefusalsBeforeTheOfferSendNothing) {
  auto s = make_state(real_clock());
  const auto empty = file_of(0, "empty.bin");
  const auto huge = home / "huge.bin";
  const auto largest = home / "largest.bin";
  std::filesystem::resize_file(file_of(1, "huge.bin"), 209715201);
  std::filesystem::resize_file(file_of(1, "largest.bin"), 209715200);
  const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
      {empty, "Dosya boyutu geçersiz veya 200 MB üstü"},
      {huge, "Dosya boyutu geçersiz veya 200 MB üstü"},
      {home / "missing.bin", "No such file or directory (os error 2)"},
  };
  for (const auto& [path, text] : cases) {
    auto f = start_send(*s, path);
    Status st = finish(f);
    ASSERT_FALSE(st) << path;
    EXPECT_EQ(st.error(), text);
  }
  EXPECT_EQ(channel->text_count(), 0u);
  EXPECT_TRUE(events().empty());
  // The largest allowed size is offered; the failures above left nothing busy.
  auto f = start_send(*s, largest);
  const std::string id = offered_id();
  text(*s, Json{{"t", "file_reject"}, {"id", id}, {"reason", "no"}});
  EXPECT_EQ(finish(f).error(), "Karşı taraf dosyayı reddetti");
  EXPECT_EQ(events().back(), (Json{{"viewerId", "viewer-1"}, {"phase", "rejected"}, {"id", id}, {"reason", "no"}}));
}

TEST_F(FileSend, OneTransferAtATime) {
  auto s = make_state(manual);
  auto first = start_send(*s, file_of(10));
  const std::string id = offered_id();
  auto second = start_send(*s, file_of(10, "b.bin"));
  EXPECT_EQ(finish(second).error(), "Başka bir dosya aktarımı sürüyor");
  // The viewer's own offer meets the running send.
  text(*s, Json{{"t", "file_offer"}, {"id", std::string(32, 'a')}, {"size", 1}});
  EXPECT_EQ(channel->sent_json().back()["reason"], "busy");
  text(*s, Json{{"t", "file_accept"}, {"id", id}});
  ASSERT_TRUE(finish(first));

  text(*s, Json{{"t", "file_offer"}, {"id", std::string(32, 'a')}, {"size", 5}});
  auto third = start_send(*s, file_of(10));
  EXPECT_EQ(finish(third).error(), "Gelen dosya aktarımı sürüyor");
  EXPECT_TRUE(std::filesystem::exists(folder() / "file"));  // the incoming transfer goes on
}

TEST_F(FileSend, AnAnswerForAnotherIdKeepsWaitingUntilTheDeadline) {
  auto s = make_state(manual);
  auto f = start_send(*s, file_of(10));
  const std::string id = offered_id();
  text(*s, Json{{"t", "file_accept"}, {"id", std::string(32, '0')}});
  text(*s, Json{{"t", "file_reject"}, {"id", std::string(32, '1')}});
  EXPECT_EQ(phases(), (std::vector<std::string>{"sending", "rejected"}));
  manual.advance(std::chrono::seconds(59));
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  manual.advance(std::chrono::seconds(1));
  EXPECT_EQ(finish(f).error(), "Dosya onayı zaman aşımı");
  EXPECT_FALSE(s->sending());
  // The stale offer is taken by the close, which tells the viewer.
  run([&]() -> boost::asio::awaitable<void> { co_await s->abort_all("session_closed"); });
  EXPECT_EQ(channel->sent_json().back(), (Json{{"t", "file_abort"}, {"id", id}, {"reason", "session_closed"}}));
}

TEST_F(FileSend, CloseOrViewerAbortWhileOfferingRejects) {
  for (bool viewer_abort : {false, true}) {
    channel = std::make_shared<testing::FilesChannel>();  // offered_id() reads this offer only
    auto s = make_state(manual);
    auto f = start_send(*s, file_of(10));
    ASSERT_FALSE(offered_id().empty());
    if (viewer_abort) {
      text(*s, Json{{"t", "file_abort"}, {"id", "other"}, {"reason", "cancel"}});
    } else {
      run([&]() -> boost::asio::awaitable<void> { co_await s->abort_all("session_closed"); });
    }
    EXPECT_EQ(finish(f).error(), "Karşı taraf dosyayı reddetti") << viewer_abort;
    EXPECT_FALSE(s->sending());
  }
}

TEST_F(FileSend, BackPressureHoldsTheNextChunkUntilTheBufferDrains) {
  auto s = make_state(manual);
  auto f = start_send(*s, file_of(3 * 131072));
  channel->buffered.store(kSendHighWater + 1);
  text(*s, Json{{"t", "file_accept"}, {"id", offered_id()}});
  // Two sleepers: the answer's timer and the pause.
  auto pausing = [&] { return eventually([&] { return manual.sleepers() >= 2; }); };
  ASSERT_TRUE(pausing());
  EXPECT_EQ(channel->sent_frames().size(), 1u);
  manual.advance(std::chrono::milliseconds(25));
  ASSERT_TRUE(pausing());
  EXPECT_EQ(channel->sent_frames().size(), 1u);
  channel->buffered.store(kSendHighWater);
  manual.advance(std::chrono::milliseconds(25));
  ASSERT_TRUE(finish(f));
  EXPECT_EQ(channel->sent_frames().size(), 3u);
}

TEST_F(FileSend, ABufferThatNeverDrainsEndsTheSend) {
  auto s = make_state(manual);
  auto f = start_send(*s, file_of(3 * 131072));
  channel->buffered.store(kSendHighWater * 2);
  text(*s, Json{{"t", "file_accept"}, {"id", offered_id()}});
  for (int i = 0; i < 2000 && f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
    manual.advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Status st = finish(f);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Dosya gönderimi durdu: karşı taraf veri almıyor");
  EXPECT_FALSE(s->sending());
}

// The stream that runs on still holds the one-transfer rule until it has ended.
TEST_F(FileSend, ViewerAbortDuringTheStreamShowsAbortedButTheStreamRunsOn) {
  auto s = make_state(manual);
  auto f = start_send(*s, file_of(2 * 131072));
  channel->buffered.store(kSendHighWater + 1);
  const std::string id = offered_id();
  text(*s, Json{{"t", "file_accept"}, {"id", id}});
  ASSERT_TRUE(eventually([&] { return manual.sleepers() >= 2; }));
  EXPECT_EQ(channel->sent_frames().size(), 1u);
  text(*s, Json{{"t", "file_abort"}, {"id", id}});
  EXPECT_TRUE(s->sending());
  auto second = start_send(*s, file_of(10, "b.bin"));
  EXPECT_EQ(finish(second).error(), "Başka bir dosya aktarımı sürüyor");
  const std::string other(32, 'a');
  text(*s, Json{{"t", "file_offer"}, {"id", other}, {"size", 1}});
  EXPECT_EQ(channel->sent_json().back(), (Json{{"t", "file_reject"}, {"id", other}, {"reason", "busy"}}));
  channel->buffered.store(0);
  manual.advance(std::chrono::milliseconds(25));
  ASSERT_TRUE(finish(f));
  EXPECT_EQ(channel->sent_frames().size(), 2u);
  EXPECT_EQ(phases(), (std::vector<std::string>{"sending", "aborted", "progress", "sent"}));
  EXPECT_FALSE(s->sending());
  text(*s, Json{{"t", "file_offer"}, {"id", other}, {"size", 1}});
  EXPECT_EQ(channel->sent_json().back(), (Json{{"t", "file_accept"}, {"id", other}}));
}

// The viewer accepted and waits for chunks: a picked file that cannot be read after all
// ends the transfer as a chunk that cannot go out does, and leaves nothing busy.
TEST_F(FileSend, AFileThatCannotBeReadAfterTheAcceptTellsTheViewerAndTheWindow) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> spoil;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"deleted", [](const std::filesystem::path& p) { std::filesystem::remove(p); },
       "No such file or directory (os error 2)"},
      {"a folder now",
       [](const std::filesystem::path& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       },
       "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    channel = std::make_shared<testing::FilesChannel>();
    shell->events.clear();
    auto s = make_state(manual);
    const auto path = file_of(10, "picked.bin");
    auto f = start_send(*s, path);
    const std::string id = offered_id();
    c.spoil(path);
    text(*s, Json{{"t", "file_accept"}, {"id", id}});
    Status st = finish(f);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.text);
    EXPECT_EQ(channel->sent_json().back(), (Json{{"t", "file_abort"}, {"id", id}, {"reason", c.text}}));
    EXPECT_TRUE(channel->sent_frames().empty());
    EXPECT_EQ(phases(), (std::vector<std::string>{"sending", "error"}));
    EXPECT_EQ(events().back()["received"], 0);
    EXPECT_FALSE(s->sending());
    text(*s, Json{{"t", "file_offer"}, {"id", std::string(32, 'b')}, {"size", 1}});
    EXPECT_EQ(channel->sent_json().back()["t"], "file_accept");
  }
}

// A chunk that does not go out ends the send: the rest would go into a channel that lost
// one, and the end would read as sent.
TEST_F(FileSend, AChunkThatCannotGoOutEndsTheSendAsFailed) {
  struct Case {
    const char* what;
    bool channel_closes;
    const char* text;
    bool viewer_told;
  };
  for (const Case& c : {Case{"closed channel", true, "Dosya gönderimi durdu: channel not open", false},
                        Case{"refused chunk", false, "Dosya gönderimi durdu: send queue full", true}}) {
    SCOPED_TRACE(c.what);
    channel = std::make_shared<testing::FilesChannel>();
    shell->events.clear();
    auto s = make_state(manual);
    const std::size_t asleep = manual.sleepers();  // the earlier case's answer timer stays
    auto f = start_send(*s, file_of(3 * 131072));
    channel->buffered.store(kSendHighWater + 1);
    const std::string id = offered_id();
    text(*s, Json{{"t", "file_accept"}, {"id", id}});
    ASSERT_TRUE(eventually([&] { return manual.sleepers() >= asleep + 2; }));  // the answer's timer and the pause
    if (c.channel_closes) {
      channel->open.store(false);
    } else {
      channel->refuse_binary.store(true);
      channel->buffered.store(0);
    }
    manual.advance(std::chrono::milliseconds(25));
    Status st = finish(f);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.text);
    EXPECT_EQ(channel->sent_frames().size(), 1u);
    const Json last = channel->sent_json().back();
    if (c.viewer_told) {
      EXPECT_EQ(last, (Json{{"t", "file_abort"}, {"id", id}, {"reason", "send queue full"}}));
    } else {
      EXPECT_EQ(last["t"], "file_offer") << "nothing more into a closed channel";
    }
    EXPECT_EQ(phases(), (std::vector<std::string>{"sending", "error"}));
    EXPECT_EQ(events().back(), (Json{{"viewerId", "viewer-1"}, {"phase", "error"}, {"id", id}, {"name", "veri.bin"},
                                     {"size", 3 * 131072}, {"received", 131072}, {"direction", "out"}}));
    EXPECT_FALSE(s->sending());
  }
}

// The session's close stops a stream at once: the viewer hears "file_abort" and then
// nothing more of the file, and the command learns that the send stopped.
TEST_F(FileSend, TheSessionsCloseStopsARunningStream) {
  auto s = make_state(manual);
  auto f = start_send(*s, file_of(3 * 131072));
  channel->buffered.store(kSendHighWater + 1);
  const std::string id = offered_id();
  text(*s, Json{{"t", "file_accept"}, {"id", id}});
  ASSERT_TRUE(eventually([&] { return manual.sleepers() >= 2; }));
  run([&]() -> boost::asio::awaitable<void> { co_await s->abort_all("session_closed"); });
  EXPECT_EQ(channel->sent_json().back(), (Json{{"t", "file_abort"}, {"id", id}, {"reason", "session_closed"}}));
  channel->buffered.store(0);
  manual.advance(std::chrono::milliseconds(25));
  Status st = finish(f);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Dosya gönderimi durdu: oturum kapandı");
  EXPECT_EQ(channel->sent_frames().size(), 1u);
  EXPECT_EQ(channel->sent_json().back()["t"], "file_abort");
  EXPECT_EQ(phases().back(), "error");
  // A send that starts after the close offers nothing.
  const std::size_t texts = channel->text_count();
  auto later = start_send(*s, file_of(10, "b.bin"));
  EXPECT_EQ(finish(later).error(), "Dosya gönderimi durdu: oturum kapandı");
  EXPECT_EQ(channel->text_count(), texts);
}

TEST_F(FileSend, ViewerProgressIsRelayedAsItCame) {
  auto s = make_state(manual);
  text(*s, Json{{"t", "file_progress"}, {"id", "x"}});
  EXPECT_EQ(events().back(),
            (Json{{"viewerId", "viewer-1"}, {"phase", "progress"}, {"id", "x"}, {"received", nullptr}}));
}

}  // namespace
}  // namespace quelbrin::transfer
