#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "pipeline/cells.hpp"
#include "pipeline/frame_queue.hpp"
#include "pipeline/sample_writer.hpp"
#include "pipeline/stop_signal.hpp"
#include "support/pipeline_fakes.hpp"

namespace quelbrin::pipeline {
namespace {

TEST(FrameQueue, HoldsOnlyTheNewestFrameAndCountsTheReplaced) {
  FrameQueue q;
  EXPECT_EQ(q.push_replacing(testing::solid_frame(2, 2, 1)), 0U);
  EXPECT_EQ(q.push_replacing(testing::solid_frame(2, 2, 2)), 1U);
  auto back = q.try_push(testing::solid_frame(2, 2, 3));
  ASSERT_TRUE(back);  // a full slot gives the frame back untouched
  EXPECT_EQ(back->data.bytes()[0], 3);
  auto f = q.try_pop();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data.bytes()[0], 2);
  EXPECT_FALSE(q.try_pop());
}

TEST(FrameQueue, ProducerNeverWaitsForTheConsumer) {
  auto q = std::make_shared<FrameQueue>();
  std::atomic<bool> done{false};
  std::uint64_t taken = 0;
  std::thread consumer([&] {
    while (!done) {
      if (q->try_pop()) ++taken;
    }
  });
  std::uint64_t dropped = 0;
  for (int i = 0; i < 20'000; ++i) dropped += q->push_replacing(testing::solid_frame(1, 1));
  done = true;
  consumer.join();
  const std::uint64_t left = q->try_pop() ? 1 : 0;
  EXPECT_EQ(taken + dropped + left, 20'000U);
}

TEST(FrameQueue, AWaitingTakerWakesOnThePushAndAnEmptyWaitEndsEmpty) {
  FrameQueue q;
  EXPECT_FALSE(q.pop_within(std::chrono::milliseconds(20)));
  // Many rounds, so that a push landing between the taker's look and its wait would show.
  for (int round = 0; round < 200; ++round) {
    std::thread pusher([&] { EXPECT_EQ(q.push_replacing(testing::solid_frame(1, 1, 7)), 0U); });
    auto f = q.pop_within(std::chrono::minutes(1));
    pusher.join();
    ASSERT_TRUE(f) << round;
    EXPECT_EQ(f->data.bytes()[0], 7);
  }
}

TEST(StopSignal, LatestValueSeenByEveryReceiver) {
  auto [tx, rx] = make_stop_signal();
  StopReceiver other = tx.subscribe();
  EXPECT_FALSE(rx.raised());
  std::thread waiter([&] { EXPECT_TRUE(other.wait_for(std::chrono::seconds(10))); });
  tx.raise();
  waiter.join();
  EXPECT_TRUE(rx.raised());
  tx.raise();  // raising twice is harmless
  EXPECT_TRUE(rx.raised());
}

TEST(StopSignal, DroppedSenderClosesWithoutRaising) {
  auto pair = make_stop_signal();
  StopReceiver rx = std::move(pair.second);
  { StopSender gone = std::move(pair.first); }
  EXPECT_TRUE(rx.closed());
  EXPECT_FALSE(rx.raised());
  EXPECT_FALSE(rx.wait_for(std::chrono::milliseconds(1)));
}

TEST(KeyframeRequest, StartsSetAndIsConsumedOnce) {
  KeyframeRequest k;
  KeyframeRequest shared_copy = k;
  EXPECT_TRUE(k.take());
  EXPECT_FALSE(shared_copy.take());
  shared_copy.request();
  EXPECT_TRUE(k.take());
}

TEST(EffectiveFps, PreferredRateOrAutoWithin40To60) {
  struct Case {
    std::uint32_t preferred, auto_rate, fps;
  };
  for (const Case c : {Case{0, 30, 40}, Case{0, 40, 40}, Case{0, 41, 41}, Case{0, 59, 59}, Case{0, 60, 60},
                       Case{0, 75, 60}, Case{1, 40, 1}, Case{30, 60, 30}}) {
    EXPECT_EQ(effective_fps(c.preferred, c.auto_rate), c.fps) << c.preferred << "/" << c.auto_rate;
  }
}

TEST(SampleWriter, OneWriteWhoseOutcomeComesBackUnchanged) {
  boost::asio::io_context io;
  auto track = std::make_shared<testing::FakeTrack>();
  track->fail_next("a: closed; b: closed");
  auto [tx, rx] = make_reply_channel();
  EncodedSample sample;
  sample.data = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{9});
  boost::asio::co_spawn(io, send_sample_task(track, sample, std::move(tx)), boost::asio::detached);
  EXPECT_TRUE(std::holds_alternative<ReplyReceiver::Pending>(rx.wait_for(std::chrono::milliseconds(1))));
  io.run();
  auto outcome = rx.wait_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(std::holds_alternative<Status>(outcome));
  EXPECT_EQ(std::get<Status>(outcome).error(), "a: closed; b: closed");
  ASSERT_EQ(track->samples().size(), 1U);
  EXPECT_EQ(track->samples()[0].data, sample.data);  // the same buffer, not a copy
}

TEST(SampleWriter, SenderDroppedUnsentReadsAsDisconnectAndAGoneReceiverIsSilent) {
  {
    auto [tx, rx] = make_reply_channel();
    { ReplySender dropped = std::move(tx); }
    EXPECT_TRUE(std::holds_alternative<ReplyReceiver::Disconnected>(rx.wait_for(std::chrono::milliseconds(1))));
  }
  auto pair = make_reply_channel();
  ReplySender tx = std::move(pair.first);
  { ReplyReceiver gone = std::move(pair.second); }
  EXPECT_FALSE(tx.send(Status::success()));
}

}  // namespace
}  // namespace quelbrin::pipeline
