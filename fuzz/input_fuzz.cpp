// The viewer's "input" and "input-move" channels: pieces as the channel delivers them,
// through the piece joiner, each joined message to both channels' handlers, and every event
// they forward through the input thread's mapping onto a recording synthesiser.
//
// Input: records of [flags][length][bytes], length one byte. Flag bit 0 marks a binary
// piece. The joiners split at kFuzzSplitMin instead of the channel's 64 KiB, so that long
// messages of several pieces come from short inputs: the same joining, without a 64 KiB
// parse per piece. The last record takes what is left.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "host/clipboard_hub.hpp"
#include "host/input_event.hpp"
#include "host/input_queue.hpp"
#include "platform/fake/clipboard.hpp"
#include "platform/fake/input.hpp"
#include "viewer/input_channel.hpp"

namespace {

using namespace quelbrin;

// A piece of this size or more may start a message of several pieces.
constexpr std::size_t kFuzzSplitMin = 24;

std::vector<webrtc::ChannelMessage> read_pieces(const std::uint8_t* data, std::size_t size) {
  std::vector<webrtc::ChannelMessage> pieces;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint8_t flags = data[at];
    std::size_t len = data[at + 1];
    at += 2;
    if (len > size - at || at + len + 2 > size) len = size - at;
    pieces.push_back({(flags & 1) != 0, std::string(reinterpret_cast<const char*>(data + at), len)});
    at += len;
  }
  if (pieces.empty() && size > 0) {
    pieces.push_back({false, std::string(reinterpret_cast<const char*>(data), size)});
  }
  return pieces;
}

}  // namespace

namespace {

// Not the extern "C" entry itself: GCC 12 gives the lambdas of coroutines inside one the
// same assembler name.
void fuzz_one(const std::uint8_t* data, std::size_t size) {
  static boost::asio::io_context io;

  auto queue = host::make_input_queue();
  auto notices = make_unbounded<Json>();
  auto clipboard = std::make_shared<platform::fake::FakeClipboard>();
  host::ClipboardHub hub;
  int cads = 0;
  viewer::InputHandler handler{queue.first, notices.first, clipboard, &hub,
                               [&cads](const pipeline::NoticeSender&) { ++cads; }, nullptr};

  auto synth_log = std::make_shared<platform::fake::InputLog>();
  platform::fake::InputSynth synth(synth_log);
  const host::InputBounds bounds{size > 0 ? -int(data[0]) : 0, 0, 1920, 1080};
  auto apply_forwarded = [&] {
    while (auto event = queue.second.try_recv()) (void)host::apply_input_event(synth, *event, bounds);
    synth_log->take();
    while (notices.second.try_recv()) {
    }
  };

  viewer::TextPieces input_pieces{kFuzzSplitMin};
  viewer::TextPieces move_pieces{kFuzzSplitMin};
  for (const auto& piece : read_pieces(data, size)) {
    if (const webrtc::ChannelMessage* m = input_pieces.add(piece)) {
      const webrtc::ChannelMessage message = *m;
      bool done = false;
      boost::asio::co_spawn(
          io,
          [&]() -> boost::asio::awaitable<void> {
            co_await handler.on_message(message);
            done = true;
          },
          boost::asio::detached);
      io.run();
      io.restart();
      if (!done) std::abort();
    }
    if (const webrtc::ChannelMessage* m = move_pieces.add(piece)) viewer::on_input_move_message(*m, queue.first);
    apply_forwarded();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_one(data, size);
  return 0;
}
