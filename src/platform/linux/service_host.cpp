#include "platform/service_host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "util/thread.hpp"

namespace quelbrin::platform {

namespace {

std::atomic<int> g_signal_write{-1};

void on_signal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  const int fd = g_signal_write.load();
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

std::uint32_t control_of(int sig) {
  // systemd stops a unit, and shuts the machine down, with SIGTERM; SIGINT is a stop by hand.
  if (sig == SIGTERM || sig == SIGINT) return static_cast<std::uint32_t>(ServiceControl::Stop);
  return 0x80;  // a control of no meaning here: answered as not implemented
}

class SystemdServiceHost final : public ServiceHost {
 public:
  Status register_control_handler(ServiceControlHandler handler) override {
    std::lock_guard lk(mu_);
    if (registered_) return make_error("control handler registered already");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return make_error(std::strerror(errno));
    // The reading end blocks; only the handler's end must never block.
    ::fcntl(fds[0], F_SETFL, 0);
    g_signal_write.store(fds[1]);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      if (::sigaction(sig, &sa, nullptr) != 0) return make_error(std::strerror(errno));
    }
    const int read_fd = fds[0];
    auto t = spawn_thread("service-control", [read_fd, handler = std::move(handler)] {
      for (;;) {
        unsigned char byte = 0;
        ssize_t n = ::read(read_fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        (void)handler(control_of(byte));
      }
    });
    if (!t) return make_error(t.error());
    registered_ = true;
    return {};
  }

  Status report_running() override { return notify("READY=1"); }
  Status report_stopped() override { return notify("STOPPING=1"); }

 private:
  static Status notify(const char* state) {
    // Without NOTIFY_SOCKET (started by hand) there is no one to tell: that is no failure.
    int r = ::sd_notify(0, state);
    if (r < 0) return make_error(fmt::format("sd_notify: {}", std::strerror(-r)));
    return {};
  }

  std::mutex mu_;
  bool registered_ = false;
};

}  // namespace

ServiceHost& system_service_host() {
  static SystemdServiceHost h;
  return h;
}

}  // namespace quelbrin::platform
