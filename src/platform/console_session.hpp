#pragma once
// The console session (the one the machine's screen and keyboard belong to right now) and
// the processes the service starts inside it.
//
// On this platform the console session is the active session of logind's seat0; without
// logind it is the display configured in QUELBRIN_CONSOLE_DISPLAY (with
// QUELBRIN_CONSOLE_XAUTHORITY and QUELBRIN_CONSOLE_USER). A worker started in it runs as
// the session's user with its DISPLAY, XAUTHORITY and XDG_RUNTIME_DIR, and is tracked by a
// pidfd, so an id that a new process took over never counts as the worker.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace quelbrin::platform {

inline constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFF;

struct ConsoleSession {
  std::uint32_t id = kNoConsoleSession;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string user;
  std::string home;
  std::string display;
  std::string xauthority;   // empty when the session has none
  std::string runtime_dir;  // empty when the session has none
};

class ConsoleSessions {
 public:
  virtual ~ConsoleSessions() = default;
  // Nothing while no session owns the console.
  virtual std::optional<ConsoleSession> active() = 0;
};

class SessionProcesses {
 public:
  virtual ~SessionProcesses() = default;
  // Starts `argv` (absolute program path first) detached inside `session`; the process id.
  virtual Result<std::uint32_t> spawn(const ConsoleSession& session, const std::vector<std::string>& argv) = 0;
  // True while a process this launcher started under `pid` has not ended.
  virtual bool alive(std::uint32_t pid) = 0;
  // Kills a process this launcher started; false when there is none under `pid`.
  virtual bool terminate(std::uint32_t pid) = 0;
};

ConsoleSessions& system_console_sessions();
SessionProcesses& system_session_processes();

}  // namespace quelbrin::platform
