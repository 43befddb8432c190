#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/input_pipe_server.hpp"
#include "platform/fake/desktop.hpp"
#include "platform/fake/input.hpp"

namespace quelbrin::host {
namespace {

using Ops = std::vector<std::string>;

// Feeds `writes` one by one into a served connection, closes it, and gives what was injected.
Ops serve(const std::vector<std::string>& writes) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  platform::Pipe server_end(fds[0]);
  auto log = std::make_shared<platform::fake::InputLog>();
  platform::fake::InputSynth synth(log);
  platform::fake::DesktopProbe desktop;
  std::thread writer([&] {
    for (const auto& w : writes) {
      EXPECT_EQ(::write(fds[1], w.data(), w.size()), static_cast<ssize_t>(w.size()));
      std::this_thread::yield();
    }
    ::close(fds[1]);
  });
  serve_input_client(server_end, synth, desktop, [] { return InputBounds{0, 0, 1920, 1080}; });
  writer.join();
  return log->take();
}

TEST(InputPipeServer, LinesAreAppliedInOrderWhateverTheWritesLookLike) {
  EXPECT_EQ(serve({"{\"t\":\"move\",\"x\":0.5,\"y\":0.5}\n{\"t\":\"down\"}\n", "{\"t\":\"u", "p\"}\r\n",
                   "\n\r\n{\n", "42\n\"move\"\n", " { \"x\" : 1 , \"t\" : \"move\" } \n", "{\"t\":\"wheel\",\"dy\":1}"}),
            (Ops{"move 960 540", "move 0 0", "down left", "move 0 0", "up left", "move 1920 0", "wheel_v -120"}));
}

TEST(InputPipeServer, BytesThatAreNotUtf8EndTheConnection) {
  EXPECT_EQ(serve({"{\"t\":\"move\"}\n{\"t\":\"key\",\"key\":\"\xff\"}\n{\"t\":\"move\"}\n"}), Ops{"move 0 0"});
}

}  // namespace
}  // namespace quelbrin::host
