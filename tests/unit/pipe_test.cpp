#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/pipe.hpp"

namespace quelbrin::platform {
namespace {

std::string unique_name(const char* base) { return std::string(base) + "-" + std::to_string(::getpid()); }

TEST(Pipe, OneClientPerInstanceAndBoundedReads) {
  const std::string name = unique_name("TestPipe");
  auto server = create_pipe_server(name, PipeDirection::Outbound);
  ASSERT_TRUE(server.ok()) << server.error();

  auto client = open_pipe_client(name, true, false);
  ASSERT_TRUE(client.ok()) << client.error();
  auto conn = server->accept(2000);
  ASSERT_TRUE(conn.ok()) << conn.error();

  // While the instance serves its client, a second client is refused at once.
  auto second = open_pipe_client(name, true, false);
  EXPECT_FALSE(second.ok());

  // A silent writer never hangs the reader: each wait is bounded.
  char buf[16];
  auto r = client->read_some(buf, sizeof buf, 50);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Pipe::is_timeout(r.error()));
  int slices = 0;
  Status stopped = client->read_exact(buf, 8, 20, [&] { return ++slices < 3; });
  EXPECT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "stopped");

  // Big writes go through whole while the reader drains.
  std::vector<std::uint8_t> frame(8 * 1024 * 1024);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  std::thread writer([&] { EXPECT_TRUE(conn->write_all(frame.data(), frame.size()).ok()); });
  std::vector<std::uint8_t> got(frame.size());
  EXPECT_TRUE(client->read_exact(got.data(), got.size(), 200, [] { return true; }).ok());
  writer.join();
  EXPECT_EQ(got, frame);

  // The reader goes away: the next write fails instead of blocking.
  client->close();
  Status w;
  for (int i = 0; i < 100 && w.ok(); ++i) w = conn->write_all(frame.data(), 64 * 1024);
  EXPECT_FALSE(w.ok());
}

// Runs `f` on a thread of its own and says whether it ended within a bound far above what it
// needs; `unblock` frees a call that hangs, so the test ends either way.
template <class F>
bool returns_in_time(F f, const std::function<void()>& unblock) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([f, done]() mutable {
    f();
    *done = true;
  });
  for (int i = 0; i < 2000 && !*done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool in_time = *done;
  if (!in_time) unblock();
  t.join();
  return in_time;
}

TEST(Pipe, AServerWhoseListenQueueIsFloodedDoesNotHoldTheClient) {
  // A listener that never accepts, its queue filled by someone else's connections.
  const std::string name = unique_name("Flooded");
  const std::filesystem::path path = pipe_dir().value() / name;
  std::filesystem::create_directories(path.parent_path());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::vector<int> flood;
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    flood.push_back(fd);
  }
  ASSERT_FALSE(flood.empty());

  std::string error = "opened";
  EXPECT_TRUE(returns_in_time(
      [&] {
        auto r = open_pipe_client(name, false, true);
        if (!r) error = r.error();
      },
      [&] {
        ::close(listener);
        listener = -1;
      }));
  EXPECT_NE(error.find("pipe busy or absent"), std::string::npos) << error;
  for (int fd : flood) ::close(fd);
  if (listener >= 0) ::close(listener);
  ::unlink(path.c_str());
}

TEST(Pipe, AWriteToAReaderThatTakesNothingGivesUpAfterItsBound) {
  const std::string name = unique_name("Stalled");
  auto server = create_pipe_server(name, PipeDirection::Inbound);
  ASSERT_TRUE(server) << server.error();
  auto client = open_pipe_client(name, false, true);
  ASSERT_TRUE(client) << client.error();
  auto conn = server->accept(2000);
  ASSERT_TRUE(conn) << conn.error();

  // More than both socket buffers hold, and the server never reads.
  std::vector<std::uint8_t> bytes(64 * 1024 * 1024);
  Status wrote;
  EXPECT_TRUE(returns_in_time([&] { wrote = client->write_all(bytes.data(), bytes.size(), 100); },
                              [&] { conn->close(); }));
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error(), "write timeout");
}

// A client may come at any moment while instances follow one another: whenever a new socket
// stands at its path it listens and carries its final mode, so a client that finds it is
// served, never refused by a half-made instance. (A client that reaches an instance in the
// moment it retires is refused as it would be a moment later; the retirements here wait for
// the prober's look to end, so every refusal it sees is a half-made instance's.)
TEST(Pipe, ASocketAtItsPathAlwaysListensWithItsFinalMode) {
  const std::string name = unique_name("TestCycling");
  auto folder = pipe_dir();
  ASSERT_TRUE(folder.ok()) << folder.error();
  const std::string path = (*folder / name).string();

  std::mutex looking;
  std::atomic<bool> done{false};
  std::atomic<int> seen{0}, refused{0}, wrong_mode{0};
  std::thread prober([&] {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    while (!done) {
      std::lock_guard<std::mutex> look(looking);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      ++seen;
      if ((st.st_mode & 0777) != 0666) ++wrong_mode;
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      // A full queue (EAGAIN) is the busy answer a client handles.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED) ++refused;
      ::close(fd);
    }
  });
  std::string failed;
  for (int i = 0; i < 3000 && failed.empty(); ++i) {
    auto server = create_shared_pipe_server(name, PipeDirection::Duplex, [](std::uint32_t) { return true; });
    if (!server) {
      failed = server.error();
      break;
    }
    std::lock_guard<std::mutex> retire(looking);
    if (i % 2 == 0) (void)server->accept(0);  // retired by a client, or by its end
    *server = PipeServer{};
  }
  done = true;
  prober.join();
  EXPECT_EQ(failed, "");
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(refused.load(), 0) << "of " << seen.load() << " sightings";
  EXPECT_EQ(wrong_mode.load(), 0) << "of " << seen.load() << " sightings";
}

TEST(Pipe, BadNamesAndAbsentServersFailCleanly) {
  EXPECT_FALSE(create_pipe_server("../etc", PipeDirection::Inbound).ok());
  EXPECT_FALSE(open_pipe_client("", true, true).ok());
  auto none = open_pipe_client(unique_name("NoSuchPipe"), true, true);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().find("pipe busy or absent"), std::string::npos);
}

}  // namespace
}  // namespace quelbrin::platform
