// The real executable as the secure-desktop worker under Xvfb: the desktop agent's input
// reaches the display through the worker's pipe, what a client leaves pressed goes up when
// it leaves, and a worker whose X server goes away says so and ends cleanly.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/pipe.hpp"
#include "support/scratch.hpp"
// X headers last: their macros would rename names of the headers above.
#include "xvfb.hpp"
#include <X11/keysym.h>

namespace quelbrin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

bool pointer_at(Display* d, int x, int y) {
  ::Window root = 0, child = 0;
  int rx = -1, ry = -1, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return rx == x && ry == y;
}

bool key_down(Display* d, KeySym sym) {
  char keys[32] = {};
  XQueryKeymap(d, keys);
  const KeyCode kc = XKeysymToKeycode(d, sym);
  return kc != 0 && (keys[kc / 8] & (1 << (kc % 8))) != 0;
}

TEST(SecureWorkerExe, ServesTheInputPipeAndEndsCleanlyWhenItsXServerGoes) {
  testing::XvfbServer x{testing::kWindowScreen};
  ASSERT_TRUE(x.running());
  testing::ScratchDir dir;
  const auto pipes = dir / "pipes";
  std::filesystem::create_directories(pipes);
  ::setenv("QUELBRIN_PIPE_DIR", pipes.c_str(), 1);
  const pid_t worker = testing::spawn_process(
      {QUELBRIN_AGENT_EXE, "--server", "--fps", "40"},
      {"DISPLAY=" + x.display(), "QUELBRIN_PIPE_DIR=" + pipes.string(), "ProgramData=" + dir.path().string()});
  ASSERT_GT(worker, 0);

  {
    Result<platform::Pipe> pipe = make_error("not tried");
    ASSERT_TRUE(eventually([&] { return (pipe = platform::open_pipe_client(platform::kInputPipe, false, true)).ok(); },
                           20s))
        << pipe.error();
    testing::XClient look(x.display());
    auto send = [&](const std::string& line) { EXPECT_TRUE(pipe->write_all(line.data(), line.size())); };

    // As the desktop agent's input thread writes them: one compact JSON object a line.
    send("{\"t\":\"move\",\"x\":0.25,\"y\":0.5}\n");
    EXPECT_TRUE(eventually([&] { return pointer_at(look.get(), 256, 384); }, 10s));
    send("{\"code\":\"ShiftLeft\",\"down\":true,\"key\":\"Shift\",\"t\":\"key\"}\n");
    EXPECT_TRUE(eventually([&] { return key_down(look.get(), XK_Shift_L); }, 10s));
    pipe->close();
    EXPECT_TRUE(eventually([&] { return !key_down(look.get(), XK_Shift_L); }, 10s))
        << "the key the client left down was released when it went";
  }

  x.stop();
  const auto code = testing::wait_exit(worker, 30s);
  if (!code) testing::stop_process(worker);
  ASSERT_TRUE(code) << "the worker went on without its X server\n"
                    << testing::read_file(dir / "Quelbrin" / "agent-server.log");
  EXPECT_EQ(*code, 0);
  const std::string log = testing::read_file(dir / "Quelbrin" / "agent-server.log");
  EXPECT_NE(log.find("--server: X ekranı kayboldu — çıkılıyor"), std::string::npos) << log;
}

}  // namespace
}  // namespace quelbrin
