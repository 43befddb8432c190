#include <atomic>
#include <cstdlib>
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

TEST(Pipe, BadNamesAndAbsentServersFailCleanly) {
  EXPECT_FALSE(create_pipe_server("../etc", PipeDirection::Inbound).ok());
  EXPECT_FALSE(open_pipe_client("", true, true).ok());
  auto none = open_pipe_client(unique_name("NoSuchPipe"), true, true);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().find("pipe busy or absent"), std::string::npos);
}

}  // namespace
}  // namespace quelbrin::platform
