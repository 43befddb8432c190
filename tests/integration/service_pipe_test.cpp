// The service's command pipe over a real socket in a private pipe folder: request lines,
// stalled clients, the desktop agent's own request and the peer check.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pipeline/host_link.hpp"
#include "platform/fake/service.hpp"
#include "platform/pipe.hpp"
#include "service/command_pipe_server.hpp"
#include "support/eventually.hpp"

namespace quelbrin::service {
namespace {

using namespace std::chrono_literals;

class ServicePipe : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quelbrin-svc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::setenv("QUELBRIN_PIPE_DIR", dir_.c_str(), 1);
    sessions_.set(platform::fake::ConsoleSessions::numbered(1, 1000));
    server_ = std::thread([this] {
      run_command_pipe_server(control_, sessions_, real_clock(), [this] { return running_.load(); }, 20ms, 300ms);
    });
    ASSERT_TRUE(wait_for_socket());
  }
  void TearDown() override {
    running_ = false;
    if (server_.joinable()) server_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path socket_path() const { return dir_ / platform::kServiceCmdPipe; }

  bool wait_for_socket() {
    return testing::eventually([&] { return std::filesystem::exists(socket_path()); }, 2500ms);
  }

  // Sends `request` (or nothing), then reads the whole answer up to the server's close.
  std::string ask(const std::string& request, bool close_write = false) {
    if (!wait_for_socket()) return "no server";
    auto pipe = platform::open_pipe_client(platform::kServiceCmdPipe, true, true);
    if (!pipe) return "open: " + pipe.error();
    if (!request.empty() && !pipe->write_all(request.data(), request.size())) return "write failed";
    if (close_write) ::shutdown(pipe->fd(), SHUT_WR);
    std::string reply;
    char buf[256];
    for (;;) {
      auto n = pipe->read_some(buf, sizeof buf, 5000);
      if (!n || *n == 0) break;
      reply.append(buf, *n);
    }
    return reply;
  }

  std::filesystem::path dir_;
  SecureWorkerState state_;
  platform::fake::ConsoleSessions sessions_;
  platform::fake::SessionProcesses processes_;
  WorkerControl control_{state_, WorkerDeps{sessions_, processes_,
                                            [] { return Result<std::filesystem::path>("/opt/q/agent"); }, {}}};
  std::atomic<bool> running_{true};
  std::thread server_;
};

TEST_F(ServicePipe, EachClientGetsOneReplyLineAndTheNextInstanceFollows) {
  EXPECT_EQ(ask("  \xEF\xBB\xBF{\"cmd\":\"status\"}  \r\n"),
            "{\"ok\":true,\"server_alive\":false,\"pid\":0,\"wanted\":false}\n");
  EXPECT_EQ(ask("", true), "{\"ok\":false,\"error\":\"empty\"}\n");
  EXPECT_EQ(ask("{\"cmd\":\"stop_worker\"}", true), "{\"ok\":true}\n");
  EXPECT_EQ(ask("[1]\n"), "{\"ok\":false,\"error\":\"unknown-cmd\"}\n");
  // Reachable by path for the console user; the folder's listing stays closed.
  struct stat sock {}, dir {};
  ASSERT_TRUE(wait_for_socket());
  ASSERT_EQ(::stat(socket_path().c_str(), &sock), 0);
  ASSERT_EQ(::stat(dir_.c_str(), &dir), 0);
  EXPECT_EQ(sock.st_mode & 0777, 0666u);
  EXPECT_EQ(dir.st_mode & 0011, 0011u);
  EXPECT_EQ(dir.st_mode & 0022, 0u);
}

TEST_F(ServicePipe, AClientThatNeverEndsItsLineDoesNotHoldTheServer) {
  if (!wait_for_socket()) FAIL() << "no server";
  auto stalled = platform::open_pipe_client(platform::kServiceCmdPipe, true, true);
  ASSERT_TRUE(stalled);
  const std::string part = "{\"cmd\":\"status\"}";
  ASSERT_TRUE(stalled->write_all(part.data(), part.size()));
  char buf[256];
  auto n = stalled->read_some(buf, sizeof buf, 5000);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "{\"ok\":true,\"server_alive\":false,\"pid\":0,\"wanted\":false}\n");
  EXPECT_EQ(ask("{\"cmd\":\"status\"}\n"), "{\"ok\":true,\"server_alive\":false,\"pid\":0,\"wanted\":false}\n");
}

TEST_F(ServicePipe, TheDesktopAgentsRequestStartsTheWorker) {
  auto host = pipeline::make_system_host_link();
  Status st = host->request_secure_worker();
  EXPECT_TRUE(st) << st.error();
  ASSERT_EQ(processes_.spawn_count(), 1u);
  EXPECT_EQ(processes_.spawned[0].argv, (std::vector<std::string>{"/opt/q/agent", "--server", "--fps", "40"}));
  sessions_.set(std::nullopt);
  EXPECT_EQ(ask("{\"cmd\":\"stop_server\"}\n"), "{\"ok\":true}\n");
  ASSERT_TRUE(wait_for_socket());
  st = host->request_secure_worker();
  EXPECT_FALSE(st);
  EXPECT_NE(st.error().find("aktif oturum yok"), std::string::npos) << st.error();
}

// Connects as `uid` from a child process; true when the server answered.
bool served_as(const std::filesystem::path& path, uid_t uid) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const char request[] = "{\"cmd\":\"status\"}\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    // A refused peer may find the socket closed before it writes: that is an answer too,
    // not a reason to die of SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    if (::write(fd, request, sizeof request - 1) < 0) ::_exit(0);
    char c = 0;
    ::_exit(::read(fd, &c, 1) == 1 ? 1 : 0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_LE(WEXITSTATUS(st), 1) << "the child could not reach the socket";
  return WIFEXITED(st) && WEXITSTATUS(st) == 1;
}

TEST_F(ServicePipe, OnlyRootAndTheConsoleUserAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  EXPECT_FALSE(served_as(socket_path(), 65534));
  sessions_.set(platform::fake::ConsoleSessions::numbered(2, 65534));
  ASSERT_TRUE(wait_for_socket());
  EXPECT_TRUE(served_as(socket_path(), 65534));
  EXPECT_EQ(ask("{\"cmd\":\"status\"}\n"), "{\"ok\":true,\"server_alive\":false,\"pid\":0,\"wanted\":false}\n");
}

}  // namespace
}  // namespace quelbrin::service
