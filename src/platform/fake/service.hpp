#pragma once
// Scriptable stand-ins for the service manager, the console session, the processes started
// in it and the running service's host, for tests. Nothing here touches the machine.
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/console_session.hpp"
#include "platform/service_host.hpp"
#include "platform/service_manager.hpp"

namespace quelbrin::platform::fake {

class ServiceManager final : public platform::ServiceManager {
 public:
  // Failure texts by step; empty means the step succeeds.
  std::string fail_open_for_changes, fail_connect, fail_create, fail_update, fail_start, fail_remove, fail_stored,
      fail_install_program, fail_remove_program;
  // Where the service's copy of the program goes, and what was copied there.
  std::filesystem::path program_copy = "/usr/local/libexec/quelbrin/quelbrin-agent";
  std::optional<std::filesystem::path> copied_from;
  bool installed = false;
  bool running = false;
  // States the queries report in turn (the last one repeats); empty: from `running`.
  std::deque<ServiceActivity> query_script;
  bool fail_query = false;
  std::optional<ServiceDefinition> definition;
  std::optional<std::string> stored_override;
  std::vector<std::string> calls;

  Status open_for_changes() override { return step("open_for_changes", fail_open_for_changes); }
  Status connect() override { return step("connect", fail_connect); }
  Status find(std::string_view) override {
    calls.emplace_back("find");
    if (!installed) return make_error("Unit QuelbrinService.service not found (not-found)");
    return {};
  }
  Status create(std::string_view, const ServiceDefinition& def) override {
    if (installed) {
      calls.emplace_back("create");
      return make_error("exists");
    }
    if (Status st = step("create", fail_create); !st) return st;
    installed = true;
    definition = def;
    return {};
  }
  Status update(std::string_view, const ServiceDefinition& def) override {
    if (Status st = step("update", fail_update); !st) return st;
    definition = def;
    return {};
  }
  Status start(std::string_view) override {
    if (Status st = step("start", fail_start); !st) return st;
    running = true;
    return {};
  }
  Status request_stop(std::string_view) override {
    calls.emplace_back("request_stop");
    return {};
  }
  Result<ServiceActivity> query(std::string_view) override {
    calls.emplace_back("query");
    if (fail_query) return make_error("query failed");
    if (!query_script.empty()) {
      ServiceActivity a = query_script.front();
      if (query_script.size() > 1) query_script.pop_front();
      return a;
    }
    return running ? ServiceActivity::Running : ServiceActivity::Stopped;
  }
  Result<std::string> stored_command_line(std::string_view) override {
    if (Status st = step("stored", fail_stored); !st) return make_error(st.error());
    if (stored_override) return *stored_override;
    if (!definition) return make_error("no unit");
    return definition->command_line;
  }
  Status remove(std::string_view) override {
    if (Status st = step("remove", fail_remove); !st) return st;
    installed = false;
    return {};
  }
  Result<std::filesystem::path> install_program(const std::filesystem::path& program) override {
    if (Status st = step("install_program", fail_install_program); !st) return std::move(st).take_error();
    copied_from = program;
    return program_copy;
  }
  Status remove_program() override {
    if (Status st = step("remove_program", fail_remove_program); !st) return st;
    copied_from.reset();
    return {};
  }

 private:
  Status step(const char* name, const std::string& failure) {
    calls.emplace_back(name);
    if (!failure.empty()) return make_error(failure);
    return {};
  }
};

class ConsoleSessions final : public platform::ConsoleSessions {
 public:
  std::optional<ConsoleSession> session;
  std::optional<ConsoleSession> active() override {
    std::lock_guard lk(mu_);
    return session;
  }
  void set(std::optional<ConsoleSession> s) {
    std::lock_guard lk(mu_);
    session = std::move(s);
  }
  static ConsoleSession numbered(std::uint32_t id, std::uint32_t uid = 1000) {
    ConsoleSession s;
    s.id = id;
    s.uid = uid;
    s.gid = uid;
    s.user = "desk";
    s.display = ":0";
    return s;
  }

 private:
  std::mutex mu_;
};

class SessionProcesses final : public platform::SessionProcesses {
 public:
  struct Spawned {
    std::uint32_t pid;
    std::uint32_t session;
    std::vector<std::string> argv;
  };
  std::string fail_spawn;
  std::vector<Spawned> spawned;
  std::set<std::uint32_t> running;
  std::vector<std::uint32_t> terminated;

  Result<std::uint32_t> spawn(const ConsoleSession& session, const std::vector<std::string>& argv) override {
    std::lock_guard lk(mu_);
    if (!fail_spawn.empty()) return make_error(fail_spawn);
    const std::uint32_t pid = next_pid_++;
    spawned.push_back({pid, session.id, argv});
    running.insert(pid);
    return pid;
  }
  bool alive(std::uint32_t pid) override {
    std::lock_guard lk(mu_);
    return running.count(pid) != 0;
  }
  bool terminate(std::uint32_t pid) override {
    std::lock_guard lk(mu_);
    if (running.erase(pid) == 0) return false;
    terminated.push_back(pid);
    return true;
  }
  // The worker killed from outside.
  void kill(std::uint32_t pid) {
    std::lock_guard lk(mu_);
    running.erase(pid);
  }
  std::size_t spawn_count() {
    std::lock_guard lk(mu_);
    return spawned.size();
  }

 private:
  std::mutex mu_;
  std::uint32_t next_pid_ = 4100;
};

class ServiceHost final : public platform::ServiceHost {
 public:
  std::string fail_register, fail_running;
  // Controls delivered while the handler is being registered (as if the manager sent them
  // at once).
  std::vector<std::uint32_t> controls_at_register;
  std::vector<std::uint32_t> answers;
  std::vector<std::string> reports;
  ServiceControlHandler handler;

  Status register_control_handler(ServiceControlHandler h) override {
    if (!fail_register.empty()) return make_error(fail_register);
    handler = std::move(h);
    for (std::uint32_t c : controls_at_register) answers.push_back(handler(c));
    return {};
  }
  Status report_running() override {
    if (!fail_running.empty()) return make_error(fail_running);
    reports.emplace_back("running");
    return {};
  }
  Status report_stopped() override {
    reports.emplace_back("stopped");
    return {};
  }
};

}  // namespace quelbrin::platform::fake
