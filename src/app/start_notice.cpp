#include "app/start_notice.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "app/agent_loop.hpp"
#include "platform/paths.hpp"
#include "platform/terminal.hpp"
#include "util/log_file.hpp"

namespace quelbrin {

namespace {

// A saved relay's URL came from a server: nothing of it may reach the terminal as a control
// sequence.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(b >= 0x20 && b < 0x7f ? c : '?');
  }
  return out;
}

}  // namespace

std::string log_notice_line(const std::optional<std::filesystem::path>& log_file,
                            const std::filesystem::path& log_folder) {
  if (!log_file) return fmt::format("Quelbrin: no log file: none could be opened in {}", printable(log_folder.string()));
  return fmt::format("Quelbrin: log file {}", printable(log_file->string()));
}

std::string server_notice_line(const std::optional<PreferredRelay>& saved, const DiscoverySources& sources) {
  if (saved && !saved->signaling.empty()) {
    return fmt::format("Quelbrin: server {} (the saved relay choice), tried again until it answers",
                       printable(saved->signaling));
  }
  const std::vector<std::string> urls = build_discovery_urls(sources);
  const std::string more = urls.size() > 1 ? fmt::format(" and {} more", urls.size() - 1) : std::string();
  const std::string fallback = sources.server
                                   ? fmt::format("{} (QUELBRIN_SERVER)", printable(*sources.server))
                                   : fmt::format("{} (built in; QUELBRIN_SERVER sets another)", default_signaling_url());
  return fmt::format("Quelbrin: server from relay discovery ({}{}), else {}, tried again until it answers",
                     printable(urls.front()), more, fallback);
}

void print_start_notice(const std::filesystem::path& config_dir) {
  if (!platform::stderr_is_terminal()) return;
  const std::string lines = log_notice_line(log::file_path(), platform::program_data_dir()) + "\n" +
                            server_notice_line(load_preferred_relay(config_dir), read_discovery_sources()) + "\n";
  std::fwrite(lines.data(), 1, lines.size(), stderr);
}

}  // namespace quelbrin
