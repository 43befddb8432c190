#include "platform/autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "util/text.hpp"

namespace quelbrin::platform {

namespace {

std::filesystem::path entry_path(const std::filesystem::path& config_root) {
  return config_root / "autostart" / kAutostartEntryName;
}

}  // namespace

Result<std::string> autostart_entry_text(std::string_view program) {
  constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`";
  bool quote = program.empty();
  std::string arg;
  for (char c : program) {
    const auto u = static_cast<unsigned char>(c);
    // A line break would end the Exec line and start a key of its own.
    if (u < 0x20 || u == 0x7f) return make_error("the executable path holds a control character");
    if (kReserved.find(c) != std::string_view::npos) quote = true;
    if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
    if (c == '%') arg += '%';  // field codes
    arg += c;
  }
  if (quote) arg = fmt::format("\"{}\"", arg);
  // The Exec value is itself a string value whose backslashes are escapes once more.
  std::string value;
  for (char c : arg) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quelbrin\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      value);
}

bool read_autostart(const std::filesystem::path& config_root) {
  std::ifstream in(entry_path(config_root), std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  return !key_file_value(text.str(), "Exec").empty();
}

std::optional<AutostartFailure> write_autostart(const std::filesystem::path& config_root, const std::string& text) {
  const auto path = entry_path(config_root);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return AutostartFailure{AutostartFailure::Step::Folder, ec.value()};
  const std::string temp = path.string() + ".new";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return AutostartFailure{AutostartFailure::Step::Write, errno};
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = w < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temp.c_str());
      return AutostartFailure{AutostartFailure::Step::Write, e};
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return AutostartFailure{AutostartFailure::Step::Write, e};
  }
  return std::nullopt;
}

std::optional<AutostartFailure> remove_autostart(const std::filesystem::path& config_root) {
  const auto path = entry_path(config_root);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return AutostartFailure{AutostartFailure::Step::Remove, errno};
  }
  return std::nullopt;
}

}  // namespace quelbrin::platform
