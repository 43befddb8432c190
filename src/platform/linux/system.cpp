#include "platform/system.hpp"

#include <limits.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "util/env.hpp"

extern char** environ;

namespace quelbrin::platform {

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

Result<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return make_error(std::strerror(errno));
  std::string name(buf);
  if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  if (name.empty()) return make_error("empty host name");
  return name;
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error(ec.message());
  return p;
}

std::filesystem::path running_image() { return "/proc/self/exe"; }

namespace {

class LinuxElevation final : public Elevation {
 public:
  // The desktop agent runs as the desktop user, who controls the own X session without
  // further rights; only the service actions need root, and they ask through pkexec.
  bool is_process_elevated() override { return true; }

  Status relaunch_elevated(std::string_view params, bool /*hidden*/) override {
    auto exe = current_executable();
    if (!exe) return make_error(exe.error());
    std::vector<std::string> args = {"/usr/bin/pkexec", exe->string()};
    std::string_view rest = params;
    while (!rest.empty()) {
      auto sp = rest.find(' ');
      std::string_view word = rest.substr(0, sp);
      if (!word.empty()) args.emplace_back(word);
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      return make_error("yönetici onayı verilmedi");
    }
    // The copy runs on its own; reap it when it ends so it leaves no zombie.
    std::thread([pid] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return {};
  }
};

class SystemdDispatcher final : public ServiceDispatcher {
 public:
  Status run(std::string_view service_name, const std::function<void()>& service_main) override {
    // systemd marks the processes of its units; anything else was started by hand.
    auto invocation = env::text("INVOCATION_ID");
    if (!invocation || invocation->empty()) {
      return make_error(fmt::format(
          "{} hizmet yöneticisi tarafından başlatılmadı (systemd birimi değil)", service_name));
    }
    service_main();
    return {};
  }
};

}  // namespace

Elevation& system_elevation() {
  static LinuxElevation e;
  return e;
}

ServiceDispatcher& system_service_dispatcher() {
  static SystemdDispatcher d;
  return d;
}

}  // namespace quelbrin::platform
