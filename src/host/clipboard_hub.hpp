#pragma once
// The process-wide clipboard state that the sessions and the clipboard listener share:
// the viewers' queues that hear of local clipboard text, and the echo guard, the last text
// the viewers know (set by a viewer, or already sent to them).
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/notice.hpp"

namespace quelbrin::host {

struct ClipboardHub {
  std::mutex guard_mu;
  std::string echo_guard;
  std::mutex subscribers_mu;
  std::vector<pipeline::NoticeSender> subscribers;
  std::once_flag listener_once;
};

ClipboardHub& clipboard_hub();

}  // namespace quelbrin::host
