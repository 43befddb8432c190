#pragma once
// The one-shot installer actions: create or update, start, stop and delete the service
// `QuelbrinService` that runs a root-owned copy of this executable with `--service`
// (installing again refreshes the copy, removal deletes it). They report on standard error
// only and return the exit code (0 success, 1 failure).
#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/service_manager.hpp"
#include "util/result.hpp"

namespace quelbrin::service {

struct InstallDeps {
  platform::ServiceManager& manager;
  // What the service's copy is made from.
  std::function<Result<std::filesystem::path>()> executable;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(std::string_view)> report;  // standard error
};

// The service's definition for the executable at `exe`.
Result<platform::ServiceDefinition> service_definition(const std::filesystem::path& exe);

int install_or_update_service(const InstallDeps& deps);
int remove_service(const InstallDeps& deps);

}  // namespace quelbrin::service
