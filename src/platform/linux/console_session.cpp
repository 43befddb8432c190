#include "platform/console_session.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "util/env.hpp"

namespace quelbrin::platform {

namespace {

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// Debian 12's <sys/pidfd.h> declares these without C linkage; the system calls serve.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void kill_by_pidfd(int fd) { ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0); }

bool exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// logind names sessions "2" or "c1"; the numeric ones keep their number.
std::uint32_t session_number(std::string_view name) {
  std::uint64_t n = 0;
  bool digits = !name.empty() && name.size() <= 9;
  for (char c : name) {
    if (c < '0' || c > '9') digits = false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (digits) return static_cast<std::uint32_t>(n);
  std::uint32_t h = 2166136261u;
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h == kNoConsoleSession ? h - 1 : h;
}

void fill_user(ConsoleSession& s, std::uint32_t uid) {
  s.uid = uid;
  s.gid = uid;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    s.user = pw.pw_name;
    s.home = pw.pw_dir;
    s.gid = pw.pw_gid;
  }
  const std::string runtime = fmt::format("/run/user/{}", uid);
  if (exists(runtime)) s.runtime_dir = runtime;
}

void find_xauthority(ConsoleSession& s) {
  if (auto configured = env::text("QUELBRIN_CONSOLE_XAUTHORITY"); configured && !configured->empty()) {
    s.xauthority = *configured;
    return;
  }
  for (const std::string& candidate :
       {s.runtime_dir.empty() ? std::string() : s.runtime_dir + "/gdm/Xauthority",
        s.home.empty() ? std::string() : s.home + "/.Xauthority"}) {
    if (exists(candidate)) {
      s.xauthority = candidate;
      return;
    }
  }
}

std::optional<ConsoleSession> configured_display() {
  auto display = env::text("QUELBRIN_CONSOLE_DISPLAY");
  if (!display || display->empty()) return std::nullopt;
  ConsoleSession s;
  s.display = *display;
  auto colon = display->find(':');
  std::string number = colon == std::string::npos ? std::string() : display->substr(colon + 1);
  number = number.substr(0, number.find('.'));
  s.id = session_number(number.empty() ? *display : number);
  std::uint32_t uid = ::geteuid();
  if (auto user = env::text("QUELBRIN_CONSOLE_USER"); user && !user->empty()) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(user->c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
    uid = pw.pw_uid;
  }
  fill_user(s, uid);
  find_xauthority(s);
  return s;
}

class LogindSessions final : public ConsoleSessions {
 public:
  std::optional<ConsoleSession> active() override {
    char* name = nullptr;
    uid_t uid = 0;
    if (::sd_seat_get_active("seat0", &name, &uid) < 0 || name == nullptr) return configured_display();
    std::string session_name(name);
    std::free(name);
    char* display = nullptr;
    if (::sd_session_get_display(session_name.c_str(), &display) < 0 || display == nullptr || *display == '\0') {
      std::free(display);
      // A text console owns the seat: no X session to work in, unless one is configured.
      return configured_display();
    }
    ConsoleSession s;
    s.id = session_number(session_name);
    s.display = display;
    std::free(display);
    fill_user(s, uid);
    find_xauthority(s);
    return s;
  }
};

struct Launch {
  std::vector<std::string> argv;
  std::vector<std::string> envp;
  std::vector<gid_t> groups;
};

Launch prepare(const ConsoleSession& session, const std::vector<std::string>& argv) {
  Launch l;
  l.argv = argv;
  auto put = [&](const char* key, const std::string& value) {
    if (!value.empty()) l.envp.push_back(fmt::format("{}={}", key, value));
  };
  put("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  put("HOME", session.home.empty() ? std::string("/") : session.home);
  put("USER", session.user);
  put("LOGNAME", session.user);
  put("DISPLAY", session.display);
  put("XAUTHORITY", session.xauthority);
  put("XDG_RUNTIME_DIR", session.runtime_dir);
  // The service's own settings for logs and private pipe folders carry over.
  for (const char* key : {"QUELBRIN_LOG", "QUELBRIN_LOG_STYLE", "QUELBRIN_PIPE_DIR", "ProgramData"}) {
    if (auto v = env::text(key)) put(key, *v);
  }
  int count = 64;
  l.groups.resize(static_cast<std::size_t>(count));
  if (!session.user.empty() &&
      ::getgrouplist(session.user.c_str(), session.gid, l.groups.data(), &count) < 0) {
    l.groups.resize(static_cast<std::size_t>(count));
    ::getgrouplist(session.user.c_str(), session.gid, l.groups.data(), &count);
  }
  l.groups.resize(session.user.empty() ? 0 : static_cast<std::size_t>(count));
  if (l.groups.empty()) l.groups.push_back(session.gid);
  return l;
}

class PidfdProcesses final : public SessionProcesses {
 public:
  Result<std::uint32_t> spawn(const ConsoleSession& session, const std::vector<std::string>& argv) override {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return make_error("spawn: no absolute program path");
    const bool as_root = ::geteuid() == 0;
    if (!as_root && session.uid != ::geteuid()) {
      return make_error(fmt::format("spawn: starting a process for user {} needs root", session.uid));
    }
    Launch l = prepare(session, argv);
    std::vector<char*> args, envs;
    for (auto& a : l.argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : l.envp) envs.push_back(e.data());
    envs.push_back(nullptr);
    const std::string cwd = session.home.empty() ? std::string("/") : session.home;

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return make_error(os_error(errno));
    pid_t pid = ::fork();
    if (pid < 0) {
      int e = errno;
      ::close(report[0]);
      ::close(report[1]);
      return make_error(os_error(e));
    }
    if (pid == 0) {
      // Only async-signal-safe calls from here on: the service has other threads.
      ::close(report[0]);
      int err = 0;
      if (::setsid() < 0) err = errno;
      if (err == 0 && as_root && session.uid != 0) {
        if (::setgroups(l.groups.size(), l.groups.data()) != 0 || ::setresgid(session.gid, session.gid, session.gid) != 0 ||
            ::setresuid(session.uid, session.uid, session.uid) != 0) {
          err = errno;
        }
      }
      if (err == 0 && ::chdir(cwd.c_str()) != 0 && ::chdir("/") != 0) err = errno;
      if (err == 0) {
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
          ::dup2(null, 0);
          ::dup2(null, 1);
          ::dup2(null, 2);
          if (null > 2) ::close(null);
        }
        ::sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(args[0], args.data(), envs.data());
        err = errno;
      }
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::close(report[1]);
    int child_err = 0;
    ssize_t n;
    while ((n = ::read(report[0], &child_err, sizeof child_err)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_err)) {
      reap(pid);
      return make_error(fmt::format("spawn {}: {}", argv[0], os_error(child_err)));
    }
    // The child is ours and not reaped yet, so its id cannot have been taken over.
    int fd = open_pidfd(pid);
    if (fd < 0) {
      int e = errno;
      ::kill(pid, SIGKILL);
      reap(pid);
      return make_error(os_error(e));
    }
    std::lock_guard lk(mu_);
    children_[static_cast<std::uint32_t>(pid)] = fd;
    return static_cast<std::uint32_t>(pid);
  }

  bool alive(std::uint32_t pid) override {
    std::lock_guard lk(mu_);
    auto it = children_.find(pid);
    if (it == children_.end()) return false;
    pollfd pfd{it->second, POLLIN, 0};
    if (::poll(&pfd, 1, 0) == 0) return true;
    forget(it);
    return false;
  }

  bool terminate(std::uint32_t pid) override {
    std::lock_guard lk(mu_);
    auto it = children_.find(pid);
    if (it == children_.end()) return false;
    kill_by_pidfd(it->second);
    forget(it);
    return true;
  }

 private:
  static void reap(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  void forget(std::map<std::uint32_t, int>::iterator it) {
    reap(static_cast<pid_t>(it->first));
    ::close(it->second);
    children_.erase(it);
  }

  std::mutex mu_;
  std::map<std::uint32_t, int> children_;
};

}  // namespace

ConsoleSessions& system_console_sessions() {
  static LogindSessions s;
  return s;
}

SessionProcesses& system_session_processes() {
  // Never destroyed: the service threads still ask it while the process ends.
  static auto* p = new PidfdProcesses;
  return *p;
}

}  // namespace quelbrin::platform
