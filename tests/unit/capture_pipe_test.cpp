#include <gtest/gtest.h>

#include "pipeline/host_link.hpp"
#include "support/pipeline_fakes.hpp"

namespace quelbrin::pipeline {
namespace {

TEST(CapturePipeFrame, HeaderLimits) {
  struct Case {
    std::uint32_t w, h;
    const char* error;  // nullptr: read
  };
  for (const Case c : {Case{0, 1080, "geçersiz kare boyutu 0x1080"}, Case{7681, 100, "geçersiz kare boyutu 7681x100"},
                       Case{100, 4321, "geçersiz kare boyutu 100x4321"},
                       Case{7680, 4320, "geçersiz BGRA uzunluğu"}, Case{3840, 2160, nullptr}, Case{1, 1, nullptr}}) {
    const std::size_t payload = c.error ? 0 : std::size_t{c.w} * c.h * 4;
    testing::FakePipe pipe(testing::pipe_frame_bytes(c.w, c.h, payload), true);
    auto [tx, rx] = make_stop_signal();
    auto r = read_pipe_frame(pipe, rx);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.w << "x" << c.h;
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->width, c.w);
      EXPECT_EQ(r->data.size(), payload);
      EXPECT_EQ(r->data.bytes().back(), 7);
    }
  }
}

TEST(CapturePipeFrame, PipeEndingMidFrameIsAnError) {
  auto bytes = testing::pipe_frame_bytes(4, 4, 40);  // 64 bytes promised
  testing::FakePipe pipe(bytes, true);
  auto [tx, rx] = make_stop_signal();
  auto r = read_pipe_frame(pipe, rx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "pipe kapandı");
}

TEST(CapturePipeFrame, SilentWorkerCannotHoldTheReadPastAStop) {
  testing::FakePipe pipe(testing::pipe_frame_bytes(4, 4, 10));  // then silence
  auto [tx, rx] = make_stop_signal();
  struct StoppingPipe final : CapturePipe {
    testing::FakePipe& inner;
    StopSender& stop;
    StoppingPipe(testing::FakePipe& p, StopSender& s) : inner(p), stop(s) {}
    Result<std::size_t> read_some(std::span<std::uint8_t> buf, std::chrono::milliseconds t) override {
      if (inner.reads == 5) stop.raise();
      return inner.read_some(buf, t);
    }
  } stopping(pipe, tx);
  auto r = read_pipe_frame(stopping, rx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "pipeline durdu");
  EXPECT_LE(pipe.reads, 6U);
}

}  // namespace
}  // namespace quelbrin::pipeline
