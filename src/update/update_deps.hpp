#pragma once
// What self-update needs of the machine, gathered so that tests can replace each part: the
// HTTP client, the clock, the folders, the running executable and the start of the apply
// script.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/clock.hpp"
#include "util/http_client.hpp"
#include "util/result.hpp"

namespace quelbrin::update {

struct UpdateDeps {
  Clock* clock = &real_clock();
  std::shared_ptr<http::Client> http;
  // update.log, update-result.json and update-failures.json live here.
  std::function<std::filesystem::path()> program_data_dir;
  // The private folder of the download and the apply script (0700, this user's own).
  std::function<Result<std::filesystem::path>()> work_dir;
  std::function<Result<std::filesystem::path>()> current_exe;
  // Starts argv[0] with the rest as its arguments, detached from this process; the pid.
  std::function<Result<std::int64_t>(const std::vector<std::string>& argv)> launch;
  std::uint32_t pid = 0;
  std::string shell = "/bin/sh";

  // This machine's parts.
  static UpdateDeps system();
};

}  // namespace quelbrin::update
