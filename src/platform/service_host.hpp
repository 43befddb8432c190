#pragma once
// The running service's side of the service manager: control requests in, state reports
// out. On this platform a stop request is SIGTERM (or SIGINT) from systemd and the reports
// are sd_notify messages (READY=1, STOPPING=1).
#include <cstdint>
#include <functional>

#include "util/result.hpp"

namespace quelbrin::platform {

enum class ServiceControl : std::uint32_t { Stop = 1, Pause = 2, Continue = 3, Interrogate = 4, Shutdown = 5 };

inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kCallNotImplemented = 120;

using ServiceControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // From now on every control request goes to `handler`, on a thread of the host's own.
  virtual Status register_control_handler(ServiceControlHandler handler) = 0;
  virtual Status report_running() = 0;
  virtual Status report_stopped() = 0;
};

ServiceHost& system_service_host();

}  // namespace quelbrin::platform
