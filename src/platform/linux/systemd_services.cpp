#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "platform/command.hpp"
#include "platform/root_program.hpp"
#include "platform/service_manager.hpp"
#include "util/text.hpp"

namespace quelbrin::platform {

namespace {

constexpr std::chrono::seconds kCallLimit{60};
constexpr const char* kProgramName = "quelbrin-agent";

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string one_line(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return r;
}

class SystemdServiceManager final : public ServiceManager {
 public:
  explicit SystemdServiceManager(SystemdLayout layout) : layout_(std::move(layout)) {}

  Status open_for_changes() override {
    if (::geteuid() != 0 || ::access(layout_.unit_dir.c_str(), W_OK) != 0) return make_error(os_error(EACCES));
    return connect();
  }

  Status connect() override {
    std::error_code ec;
    if (!std::filesystem::is_directory(layout_.booted_marker, ec))
      return make_error("systemd is not running on this machine");
    if (::access(layout_.systemctl.c_str(), X_OK) != 0)
      return make_error(fmt::format("{}: {}", layout_.systemctl.string(), os_error(errno)));
    return {};
  }

  Status find(std::string_view name) override {
    auto state = property(name, "LoadState");
    if (!state) return make_error(state.error());
    if (*state != "loaded") return make_error(fmt::format("Unit {} not found ({})", unit_name(name), *state));
    return {};
  }

  Status create(std::string_view name, const ServiceDefinition& def) override {
    if (find(name)) return make_error(fmt::format("{} exists already", unit_name(name)));
    const auto path = unit_path(name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return make_error(os_error(errno));
    ::close(fd);
    return write_and_load(name, def);
  }

  Status update(std::string_view name, const ServiceDefinition& def) override { return write_and_load(name, def); }

  Status start(std::string_view name) override { return systemctl({"start", unit_name(name)}); }

  Status request_stop(std::string_view name) override { return systemctl({"stop", "--no-block", unit_name(name)}); }

  Result<ServiceActivity> query(std::string_view name) override {
    auto state = property(name, "ActiveState");
    if (!state) return make_error(state.error());
    if (*state == "active") return ServiceActivity::Running;
    if (*state == "inactive" || *state == "failed") return ServiceActivity::Stopped;
    return ServiceActivity::Pending;
  }

  Result<std::string> stored_command_line(std::string_view name) override {
    std::ifstream in(unit_path(name), std::ios::binary);
    if (!in) return make_error(os_error(errno));
    std::stringstream text;
    text << in.rdbuf();
    std::string exec = unit_exec_start(text.str());
    if (exec.empty()) return make_error("the unit has no ExecStart");
    return exec;
  }

  Status remove(std::string_view name) override {
    // The boot-time link goes first; a unit that was never enabled has none.
    (void)systemctl({"disable", unit_name(name)});
    if (::unlink(unit_path(name).c_str()) != 0) return make_error(os_error(errno));
    (void)systemctl({"daemon-reload"});
    return {};
  }

  Result<std::filesystem::path> install_program(const std::filesystem::path& program) override {
    return install_root_program(program, layout_.program_dir, kProgramName);
  }

  Status remove_program() override { return remove_root_program(layout_.program_dir, kProgramName); }

 private:
  static std::string unit_name(std::string_view name) { return fmt::format("{}.service", name); }
  std::filesystem::path unit_path(std::string_view name) const { return layout_.unit_dir / unit_name(name); }

  Status systemctl(const std::vector<std::string>& args) const {
    std::vector<std::string> words;
    words.reserve(args.size() + 1);
    words.emplace_back(layout_.systemctl.string());
    for (const auto& a : args) words.push_back(a);
    auto r = run_command(words, kCallLimit);
    if (!r) return make_error(r.error());
    if (r->exit_code != 0) {
      std::string err = trimmed(r->err);
      return make_error(fmt::format("systemctl {}: {} (exit status {})", words[1], err.empty() ? "failed" : err,
                                    r->exit_code));
    }
    return {};
  }

  Result<std::string> property(std::string_view name, const char* key) const {
    auto r = run_command({layout_.systemctl.string(), "show", fmt::format("--property={}", key), "--value", unit_name(name)}, kCallLimit);
    if (!r) return make_error(r.error());
    if (r->exit_code != 0) return make_error(fmt::format("systemctl show: {} (exit status {})", trimmed(r->err), r->exit_code));
    return trimmed(r->out);
  }

  Status write_and_load(std::string_view name, const ServiceDefinition& def) const {
    const auto path = unit_path(name);
    const auto temp = path.string() + ".new";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << systemd_unit_text(def);
      out.close();
      if (!out) {
        std::error_code ec;
        std::filesystem::remove(temp, ec);
        return make_error(fmt::format("{}: write failed", temp));
      }
    }
    ::chmod(temp.c_str(), 0644);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      int e = errno;
      ::unlink(temp.c_str());
      return make_error(os_error(e));
    }
    if (Status st = systemctl({"daemon-reload"}); !st) return st;
    return systemctl({"enable", unit_name(name)});
  }

  SystemdLayout layout_;
};

}  // namespace

std::string systemd_unit_text(const ServiceDefinition& def) {
  // Type=notify: the service counts as started only once it reported itself running.
  // The command pipe's folder is the unit's runtime folder, open for reaching the socket.
  return fmt::format(
      "# {}\n"
      "[Unit]\n"
      "Description={}\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart={}\n"
      "RuntimeDirectory=quelbrin\n"
      "RuntimeDirectoryMode=0755\n"
      "TimeoutStartSec=30\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      one_line(def.description), one_line(def.display_name), one_line(def.command_line));
}

std::string unit_exec_start(std::string_view unit_text) { return std::string(key_file_value(unit_text, "ExecStart")); }

Result<std::string> service_command_word(std::string_view path) {
  bool quote = path.empty();
  std::string body;
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    // A line break would end the ExecStart line and start a directive of its own.
    if (u < 0x20 || u == 0x7f) return make_error("the executable path holds a control character");
    if (c == ' ' || c == '"' || c == '\'' || c == '\\' || c == ';') quote = true;
    if (c == '\\' || c == '"') body += '\\';
    // systemd expands % specifiers and $ variables in the command line.
    if (c == '%') body += '%';
    if (c == '$') body += '$';
    body += c;
  }
  if (!quote) return body;
  return fmt::format("\"{}\"", body);
}

std::unique_ptr<ServiceManager> make_systemd_service_manager(SystemdLayout layout) {
  return std::make_unique<SystemdServiceManager>(std::move(layout));
}

ServiceManager& system_service_manager() {
  static SystemdServiceManager m{SystemdLayout{}};
  return m;
}

}  // namespace quelbrin::platform
