#include "platform/system.hpp"

#include <limits.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "util/env.hpp"
#include "util/thread.hpp"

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

std::filesystem::path pkexec_program() {
  if (auto own = env::text("QUELBRIN_PKEXEC"); own && !own->empty() && own->front() == '/') return *own;
  return kPkexecPath;
}

class PkexecElevation final : public Elevation {
 public:
  PkexecElevation(std::filesystem::path pkexec, std::chrono::milliseconds wait)
      : pkexec_(std::move(pkexec)), wait_(wait) {}

  // The desktop agent runs as the desktop user, who controls the own X session without
  // further rights; only the service actions need root, and they ask through pkexec.
  bool is_process_elevated() override { return true; }

  Status relaunch_elevated(std::string_view params, bool /*hidden*/) override {
    auto exe = current_executable();
    if (!exe) return make_error(exe.error());
    const std::filesystem::path program = pkexec_.empty() ? pkexec_program() : pkexec_;
    std::vector<std::string> args = {program.string(), exe->string()};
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
    // pkexec ends when the prompt was refused or when the program it ran has ended: its exit
    // code says which, so a refusal is never taken for a started installer.
    const auto until = std::chrono::steady_clock::now() + wait_;
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r < 0 && errno != EINTR) return make_error(fmt::format("pkexec beklenemedi: {}", std::strerror(errno)));
      if (std::chrono::steady_clock::now() >= until) {
        reap_later(pid);
        return make_error(fmt::format("yönetici onayı {} saniye içinde gelmedi",
                                      std::chrono::duration_cast<std::chrono::seconds>(wait_).count()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFSIGNALED(status)) {
      return make_error(fmt::format("yönetici işlemi sonlandırıldı (sinyal {})", WTERMSIG(status)));
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 0) return {};
    if (code == kPkexecDismissed || code == kPkexecNotAuthorized) return make_error("yönetici onayı verilmedi");
    return make_error(fmt::format("yönetici işlemi başarısız (çıkış kodu {})", code));
  }

 private:
  // A prompt nobody answered: the copy may still run; whenever it ends it leaves no zombie.
  static void reap_later(pid_t pid) {
    auto t = spawn_thread("pkexec-reap", [pid] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    });
    (void)t;
  }

  std::filesystem::path pkexec_;
  std::chrono::milliseconds wait_;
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

std::unique_ptr<Elevation> make_pkexec_elevation(std::filesystem::path pkexec, std::chrono::milliseconds wait) {
  return std::make_unique<PkexecElevation>(std::move(pkexec), wait);
}

Elevation& system_elevation() {
  static PkexecElevation e({}, kElevationWait);
  return e;
}

ServiceDispatcher& system_service_dispatcher() {
  static SystemdDispatcher d;
  return d;
}

}  // namespace quelbrin::platform
