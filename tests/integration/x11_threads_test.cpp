// X connections of many threads opened, used and closed at the same moments, as the blocking
// pool's threads do when the runtime stops, each with its screen connection, and as a
// session's capture ends beside another's. Xlib's extension libraries keep one list of
// displays per extension for the whole process, and a close takes its display's records
// out of those lists while the other threads look theirs up.
#include <barrier>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/x11_connection.hpp"
#include "support/xvfb_server.hpp"

namespace quelbrin::platform::x11 {
namespace {

TEST(X11Connection, ThreadsOpeningUsingAndClosingAtOnceLeaveTheExtensionListsWhole) {
  testing::XvfbServer xvfb("640x480x24");
  ASSERT_TRUE(xvfb.running()) << "Xvfb could not be started";
  constexpr int kThreads = 8, kRounds = 300;
  std::atomic<int> failures{0};
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        auto c = std::make_unique<Connection>();
        if (!c->open().ok()) {
          ++failures;
        } else {
          // What a capture connection sets up: a record in each extension's list.
          Use use;
          Display* d = c->display();
          int a = 0, b = 0;
          Bool pixmaps = False;
          if (!XShmQueryVersion(d, &a, &b, &pixmaps) || !XDamageQueryExtension(d, &a, &b) ||
              !XFixesQueryExtension(d, &a, &b) || !XRRQueryExtension(d, &a, &b)) {
            ++failures;
          }
        }
        sync.arrive_and_wait();
        c.reset();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quelbrin::platform::x11
