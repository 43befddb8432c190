#include "service/service_install.hpp"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "core/entry_points.hpp"
#include "core/version.hpp"
#include "platform/system.hpp"

namespace quelbrin {

namespace service {

namespace {

constexpr int kStopQueries = 40;
constexpr std::chrono::milliseconds kStopQueryPause{250};
constexpr std::chrono::milliseconds kRemovePause{500};

std::string ascii_lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

Status install(const InstallDeps& deps) {
  platform::ServiceManager& m = deps.manager;
  if (Status st = m.open_for_changes(); !st) return make_error(fmt::format("SCM açılamadı (yönetici gerekli): {}", st.error()));
  auto exe = deps.executable();
  if (!exe) return make_error(exe.error());
  // Root runs the service: never the file the user started, which that user can replace.
  auto program = m.install_program(*exe);
  if (!program) return make_error(fmt::format("servis programı kopyalanamadı: {}", program.error()));
  auto def = service_definition(*program);
  if (!def) return make_error(def.error());
  if (!m.create(kServiceName, *def)) {
    // Whatever kept the creation from succeeding, an existing service is taken over.
    if (Status st = m.find(kServiceName); !st) return make_error(fmt::format("servis açılamadı: {}", st.error()));
    (void)m.request_stop(kServiceName);
    for (int i = 0; i < kStopQueries; ++i) {
      auto state = m.query(kServiceName);
      if (state && *state == platform::ServiceActivity::Stopped) break;
      deps.sleep(kStopQueryPause);
    }
    if (Status st = m.update(kServiceName, *def); !st) {
      return make_error(fmt::format("servis yolu güncellenemedi (eski WinSW?): {}", st.error()));
    }
  }
  if (Status st = m.start(kServiceName); !st) {
    auto state = m.query(kServiceName);
    if (!state || *state != platform::ServiceActivity::Running) {
      return make_error(fmt::format("servis başlatılamadı: {}", st.error()));
    }
  }
  return {};
}

Status remove(const InstallDeps& deps) {
  platform::ServiceManager& m = deps.manager;
  if (Status st = m.connect(); !st) return make_error(fmt::format("SCM açılamadı: {}", st.error()));
  if (Status st = m.find(kServiceName); !st) return make_error(fmt::format("servis açılamadı: {}", st.error()));
  (void)m.request_stop(kServiceName);
  deps.sleep(kRemovePause);
  if (Status st = m.remove(kServiceName); !st) return make_error(fmt::format("servis silinemedi: {}", st.error()));
  if (Status st = m.remove_program(); !st) return make_error(fmt::format("servis programı silinemedi: {}", st.error()));
  return {};
}

}  // namespace

Result<platform::ServiceDefinition> service_definition(const std::filesystem::path& exe) {
  auto word = platform::service_command_word(exe.string());
  if (!word) return make_error(word.error());
  return platform::ServiceDefinition{"Quelbrin Servisi", "Quelbrin kilit ekranı / güvenli masaüstü servisi",
                                     *word + " --service"};
}

int install_or_update_service(const InstallDeps& deps) {
  if (Status st = install(deps); !st) {
    deps.report(fmt::format("Servis kurulum hatası: {}\n", st.error()));
    return 1;
  }
  deps.report("Quelbrin servisi kuruldu ve başlatıldı.\n");
  if (!deps.manager.connect()) return 0;
  auto stored = deps.manager.stored_command_line(kServiceName);
  if (!stored) return 0;
  deps.report(fmt::format("\nPathName: {}\n", *stored));
  if (ascii_lower(*stored).find("winsw") != std::string::npos ||
      stored->find("service\\QuelbrinService.exe") != std::string::npos) {
    deps.report("UYARI: hâlâ eski WinSW yolu görünüyor — yönetici olarak tekrar deneyin.\n");
  }
  return 0;
}

int remove_service(const InstallDeps& deps) {
  if (Status st = remove(deps); !st) {
    deps.report(fmt::format("Servis kaldırma hatası: {}\n", st.error()));
    return 1;
  }
  deps.report("Quelbrin servisi kaldırıldı.\n");
  return 0;
}

}  // namespace service

namespace {

service::InstallDeps system_install_deps() {
  // The copy is taken from the image this process runs, not from the file at its path,
  // which its owner may have replaced since the installer started.
  return {platform::system_service_manager(),
          []() -> Result<std::filesystem::path> {
            auto exe = platform::current_executable();
            if (!exe) return exe;
            return platform::running_image();
          },
          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
          [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }};
}

}  // namespace

int install_or_update_service() { return service::install_or_update_service(system_install_deps()); }
int remove_service() { return service::remove_service(system_install_deps()); }

}  // namespace quelbrin
