#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <string>

#include "util/env.hpp"

namespace quelbrin::platform {

namespace {

std::optional<std::filesystem::path> home_dir() {
  if (auto h = env::text("HOME"); h && !h->empty()) return std::filesystem::path(*h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

}  // namespace

std::filesystem::path program_data_dir() {
  if (auto pd = env::text("ProgramData")) return std::filesystem::path(*pd) / "Quelbrin";
  if (::geteuid() == 0) return "/var/lib/quelbrin";
  if (auto st = env::text("XDG_STATE_HOME"); st && !st->empty()) return std::filesystem::path(*st) / "quelbrin";
  if (auto home = home_dir()) return *home / ".local" / "state" / "quelbrin";
  return "/tmp/quelbrin";
}

Result<std::filesystem::path> roaming_app_data_dir() {
  if (auto c = env::text("XDG_CONFIG_HOME"); c && !c->empty()) return std::filesystem::path(*c);
  if (auto home = home_dir()) return *home / ".config";
  return make_error("ayarlar klasörü bulunamadı: HOME tanımlı değil");
}

Result<std::filesystem::path> downloads_dir() {
  if (auto d = env::text("XDG_DOWNLOAD_DIR"); d && !d->empty()) return std::filesystem::path(*d);
  if (auto home = home_dir()) return *home / "Downloads";
  return make_error("indirme klasörü bulunamadı: HOME tanımlı değil");
}

}  // namespace quelbrin::platform
