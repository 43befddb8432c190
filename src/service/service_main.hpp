#pragma once
// The service main: control handler, state reports, the two service threads, and the stop
// sequence that ends the secure-desktop worker.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/service_host.hpp"
#include "service/worker_control.hpp"
#include "util/result.hpp"

namespace quelbrin::service {

// A one-shot signal from the control handler to the service main; raised before the wait,
// it is not lost.
class StopSignal {
 public:
  void raise();
  void wait();
  bool raised() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// Stop and shutdown raise the stop signal, interrogate does nothing; every one of them is
// answered with no error. Any other control is not implemented.
std::uint32_t service_control_handler(std::uint32_t control, StopSignal& stop);

// Returns after the stopped report, or at once after a start failure (which is logged).
// `start_threads` starts the command pipe server and the session watch.
void run_service(platform::ServiceHost& host, WorkerControl& control, const std::function<void()>& start_threads);

}  // namespace quelbrin::service
