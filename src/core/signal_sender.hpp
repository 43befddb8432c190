#pragma once
// The sending end of one signaling connection's outgoing queue. Producers push whole
// messages; the connection loop writes each as one text frame. Once the connection has
// closed the queue, sends are dropped.
#include "util/async.hpp"
#include "util/json.hpp"

namespace quelbrin {

using SignalSender = UnboundedSender<Json>;

}  // namespace quelbrin
