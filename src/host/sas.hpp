#pragma once
// Ctrl+Alt+Del on a viewer's behalf: the secure attention sequence asked of the service
// first, then in this process, then through a one-shot script; the viewer learns the
// outcome from one notice.
#include <memory>
#include <string_view>

#include "pipeline/notice.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace quelbrin::host {

inline constexpr std::string_view kSasRequest = "{\"cmd\":\"send_sas\"}\n";
inline constexpr std::size_t kSasReplyMax = 4096;
// A service that takes the request and never answers must not hold the viewer's input
// channel: the reply is waited for this long, then counts as nothing read.
inline constexpr int kSasReplyTimeoutMs = 5000;

class SasRoutes {
 public:
  virtual ~SasRoutes() = default;
  // The service, over its command pipe.
  virtual Status via_service() = 0;
  // The sequence requested from this process.
  virtual Status in_process() = 0;
  // The one-shot script; its failure text is the one the viewer sees.
  virtual Status via_script() = 0;
};

// This machine's routes. X11 has no secure attention sequence: only the service can be
// asked (it answers for itself); the other two routes report that they are not available.
std::unique_ptr<SasRoutes> make_system_sas_routes();

// Judges the service's reply (the bytes of one read): success only for an object whose
// "ok" is true; otherwise its "error" text, "send_sas başarısız", or "pipe yanıt: {}" when
// the first line is not JSON.
Status judge_sas_reply(std::string_view bytes);

// {"code":"cad_ok",...} or {"code":"cad_fail","message":text,...}
Json sas_notice(const Status& outcome);

// Tries each route only when the one before failed, then queues the notice. Blocks the
// calling thread for the routes' time; a notice queue whose session has gone drops it.
void send_ctrl_alt_del(const pipeline::NoticeSender& notices, SasRoutes& routes);

}  // namespace quelbrin::host
