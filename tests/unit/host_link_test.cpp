#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "pipeline/host_link.hpp"
#include "platform/pipe.hpp"
#include "support/command_pipe_service.hpp"
#include "support/scratch.hpp"

namespace quelbrin::pipeline {
namespace {

class HostLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1); }
  testing::ScratchDir dir;
  std::shared_ptr<HostLink> host = make_system_host_link();
};

TEST_F(HostLinkTest, SecureWorkerRequestSpeaksOneLineEachWay) {
  struct Case {
    const char* reply;
    const char* error;  // nullptr: success
  };
  for (const Case c : {Case{"{\"ok\":true}\n", nullptr}, Case{"", "servis boş yanıt (pipe kopuk?)"},
                       Case{"{\"ok\":false,\"error\":\"helper-missing\"}\n",
                            "servis eski kurulumdan — servisi yeniden kurun (--install-service)"},
                       Case{"  {\"ok\":false,\"error\":\"no session\"}  \n", "{\"ok\":false,\"error\":\"no session\"}"}}) {
    testing::CommandPipeService service(c.reply);
    ASSERT_EQ(service.error(), "");
    Status st = host->request_secure_worker();
    EXPECT_EQ(service.request(), "{\"cmd\":\"start_server\",\"fps\":40}\n");
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error();
    } else {
      ASSERT_FALSE(st.ok()) << c.reply;
      EXPECT_EQ(st.error(), c.error);
    }
  }
}

TEST_F(HostLinkTest, MissingServiceAndMissingWorkerFailCleanly) {
  Status st = host->request_secure_worker();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("servis pipe yok: ", 0), 0U) << st.error();
  EXPECT_FALSE(host->open_capture_pipe().ok());
}

TEST_F(HostLinkTest, CapturePipeDeliversTheWorkersFrames) {
  auto server = platform::create_pipe_server(platform::kCapturePipe, platform::PipeDirection::Outbound);
  ASSERT_TRUE(server.ok()) << server.error();
  auto pipe = host->open_capture_pipe();
  ASSERT_TRUE(pipe.ok()) << pipe.error();
  auto conn = server->accept(5000);
  ASSERT_TRUE(conn.ok());
  const std::uint8_t frame[] = {2, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(conn->write_all(frame, sizeof frame).ok());
  auto [tx, rx] = make_stop_signal();
  auto got = read_pipe_frame(**pipe, rx);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->width, 2U);
  EXPECT_EQ(got->data.bytes()[7], 8);
  conn->close();  // the worker went away
  auto broken = read_pipe_frame(**pipe, rx);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "pipe closed");
}

}  // namespace
}  // namespace quelbrin::pipeline
