#pragma once
// Child processes of a test: started with the test's environment (and some variables set
// over it), no terminal input and their output thrown away, argv[0] looked up in PATH unless
// it names a path; waited for within a bound; stopped and reaped.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.hpp"

extern char** environ;

namespace quelbrin::testing {

struct Spawned {
  pid_t pid = -1;  // -1 when it could not be started
  int error = 0;   // posix_spawnp's error then
};

// Starts `argv` with no terminal input or output; each of `extra_env` ("KEY=value") replaces
// that key of the test's environment. `fd3`, when not -1, becomes the child's descriptor 3,
// and `fd2` its stderr.
inline Spawned spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                           int fd3 = -1, int fd2 = -1) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& kv : extra_env) {
    auto key = kv.substr(0, kv.find('=') + 1);
    std::erase_if(env_text, [&](const std::string& e) { return e.rfind(key, 0) == 0; });
    env_text.push_back(kv);
  }
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (fd3 != -1) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (fd2 != -1) {
    posix_spawn_file_actions_adddup2(&fa, fd2, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  Spawned out;
  out.error = posix_spawnp(&out.pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  if (out.error != 0) out.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return out;
}

inline pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
  return spawn_child(argv, extra_env).pid;
}

// The exit code, or nothing when the process did not end within the bound.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds bound) {
  std::optional<int> code;
  eventually(
      [&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      bound);
  return code;
}

// SIGTERM, then SIGKILL once `bound` has passed; reaped either way.
inline void stop_process(pid_t pid, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!wait_exit(pid, bound)) {
    ::kill(pid, SIGKILL);
    wait_exit(pid, std::chrono::seconds(5));
  }
}

}  // namespace quelbrin::testing
