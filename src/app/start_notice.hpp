#pragma once
// The two lines the desktop agent prints where it was started, once: where its log goes and
// which server it will try. Everything else it says goes to the log file only, so a user who
// started it from a terminal would otherwise see nothing at all.
#include <filesystem>
#include <optional>
#include <string>

#include "core/relay_records.hpp"
#include "signaling/discovery.hpp"

namespace quelbrin {

// `log_file`: the file the logger writes, none when it could not open one in `log_folder`.
std::string log_notice_line(const std::optional<std::filesystem::path>& log_file,
                            const std::filesystem::path& log_folder);

// The order choose_signaling_target follows: a saved relay choice, else discovery over the
// run's URL list, then QUELBRIN_SERVER or the built-in fallback.
std::string server_notice_line(const std::optional<PreferredRelay>& saved, const DiscoverySources& sources);

// Prints both lines to stderr when it is a terminal; a pipe or a file gets nothing.
void print_start_notice(const std::filesystem::path& config_dir);

}  // namespace quelbrin
