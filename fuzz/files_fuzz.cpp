// The "files" channel: the viewer's control messages and binary chunk frames through one
// session's transfer state, receiving into a private folder, and the close that ends it.
//
// Input: records of [flags][length, two bytes big-endian][bytes]; the last record takes what
// is left. Flag bit 0 makes the record a binary frame; with bit 1 as well, the frame starts
// with the seeds' transfer id and a chunk index of bits 2..6, so chunks of an offer made in
// the same input are reached without the fuzzer guessing sixteen bytes. Bit 7 pads a binary
// frame with its last byte to the split-piece size, where the continuation pieces start.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/file_transfer_fixture.hpp"
#include "transfer/file_chunk.hpp"

namespace {

using namespace quelbrin;

constexpr transfer::TransferId kSeedId = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

std::vector<webrtc::ChannelMessage> read_messages(const std::uint8_t* data, std::size_t size) {
  std::vector<webrtc::ChannelMessage> out;
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t flags = data[at];
    std::size_t len = (std::size_t(data[at + 1]) << 8) | data[at + 2];
    at += 3;
    if (len > size - at || at + len + 3 > size) len = size - at;
    std::string bytes(reinterpret_cast<const char*>(data + at), len);
    at += len;
    const bool binary = flags & 1;
    if (binary && (flags & 2)) {
      auto frame = transfer::build_chunk(kSeedId, (flags >> 2) & 0x1f, {});
      bytes.insert(0, reinterpret_cast<const char*>(frame.data()), frame.size());
    }
    if (binary && (flags & 0x80) && bytes.size() < webrtc::kSplitPieceMin) {
      bytes.resize(webrtc::kSplitPieceMin, bytes.empty() ? 'x' : bytes.back());
    }
    out.push_back({binary, std::move(bytes)});
  }
  return out;
}

// Where received files land: $USERPROFILE/Downloads/Quelbrin under a folder of this process,
// removed at exit.
struct Home {
  Home() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quelbrin-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    ::setenv("USERPROFILE", tmpl.c_str(), 1);
    path = tmpl;
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

const std::filesystem::path& home() {
  static const Home dir;
  return dir.path;
}

}  // namespace

namespace {

// Not the extern "C" entry itself: GCC 12 gives the lambdas of coroutines inside one the
// same assembler name.
void fuzz_one(const std::uint8_t* data, std::size_t size) {
  static boost::asio::io_context io;
  const auto& dir = home();

  auto shell = std::make_shared<quelbrin::testing::FakeShell>();
  auto channel = std::make_shared<transfer::testing::FilesChannel>();
  ManualClock clock;
  auto state = std::make_shared<transfer::FileTransferState>(AppHandle{shell, nullptr, nullptr}, "viewer-1", channel,
                                                              clock);
  auto messages = read_messages(data, size);
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (const auto& m : messages) co_await state->handle_message(m);
        co_await state->abort_all("session_closed");
        done = true;
      },
      boost::asio::detached);
  io.run();
  io.restart();
  if (!done) std::abort();

  // Each input starts with an empty receive folder.
  std::error_code ec;
  std::filesystem::remove_all(dir / "Downloads", ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_one(data, size);
  return 0;
}
