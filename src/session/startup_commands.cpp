#include "session/startup_commands.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "core/version.hpp"
#include "platform/autostart.hpp"
#include "platform/paths.hpp"

namespace quelbrin {

std::shared_ptr<StartupControls> StartupControls::system() {
  auto c = std::make_shared<StartupControls>();
  c->executable = [] { return platform::current_executable(); };
  c->config_root = [] { return platform::roaming_app_data_dir(); };
  c->services = &platform::system_service_manager();
  c->elevation = &platform::system_elevation();
  return c;
}

bool get_autostart_enabled(const StartupControls& c) {
  auto root = c.config_root();
  return root && platform::read_autostart(*root);
}

Result<bool> set_autostart_enabled(const StartupControls& c, bool enabled) {
  auto root = c.config_root();
  if (enabled) {
    auto exe = c.executable();
    if (!exe) return make_error(fmt::format("exe yolu alınamadı: {}", exe.error()));
    if (!root) return make_error(fmt::format("Kayıt defteri açılamadı ({})", ENOENT));
    auto text = platform::autostart_entry_text(exe->string());
    if (!text) return make_error(fmt::format("Otomatik başlatma yazılamadı ({})", EINVAL));
    if (auto failed = platform::write_autostart(*root, *text)) {
      const char* form = failed->step == platform::AutostartFailure::Step::Folder ? "Kayıt defteri açılamadı ({})"
                                                                                  : "Otomatik başlatma yazılamadı ({})";
      return make_error(fmt::format(fmt::runtime(form), failed->code));
    }
  } else if (root) {
    if (auto failed = platform::remove_autostart(*root)) {
      return make_error(fmt::format("Otomatik başlatma kaldırılamadı ({})", failed->code));
    }
  }
  return get_autostart_enabled(c);
}

std::string get_service_status(const StartupControls& c) {
  if (!c.services->connect()) return "unknown";
  if (!c.services->find(kServiceName)) return "not_installed";
  auto state = c.services->query(kServiceName);
  return state && *state == platform::ServiceActivity::Running ? "running" : "stopped";
}

Status install_service(const StartupControls& c) { return c.elevation->relaunch_elevated("--install-service", true); }

Status uninstall_service(const StartupControls& c) {
  return c.elevation->relaunch_elevated("--uninstall-service", true);
}

}  // namespace quelbrin
