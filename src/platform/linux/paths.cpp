#include "platform/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "util/env.hpp"

namespace quelbrin::platform {

namespace {

std::optional<std::filesystem::path> home_dir() {
  if (auto h = env::text("HOME"); h && !h->empty()) return std::filesystem::path(*h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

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

Result<std::filesystem::path> private_runtime_base() {
  if (auto rt = env::text("XDG_RUNTIME_DIR"); rt && !rt->empty()) return std::filesystem::path(*rt);
  if (auto c = env::text("XDG_CACHE_HOME"); c && !c->empty()) return std::filesystem::path(*c);
  if (auto home = home_dir()) return *home / ".cache";
  return make_error("kullanıcı klasörü bulunamadı: HOME tanımlı değil");
}

Result<std::filesystem::path> private_runtime_dir(std::string_view name) {
  auto base = private_runtime_base();
  if (!base) return base;
  const uid_t uid = ::geteuid();
  const auto dir = *base / std::string(name);
  std::error_code ec;
  std::filesystem::create_directories(*base, ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return make_error(os_error(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return make_error(os_error(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid)
    return make_error(fmt::format("{}: bu kullanıcının klasörü değil", dir.string()));
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return make_error(os_error(errno));
  return dir;
}

}  // namespace quelbrin::platform
