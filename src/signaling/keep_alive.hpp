#pragma once
// How the agent notices a signaling server that went away without closing the
// connection (a black-holed route, a frozen relay): the kernel's own keep-alive starts
// only after two hours, and a server that stops reading still has its TCP stack
// acknowledging. Two watches together bound it to well under a minute:
//  - the connection pings a server it has not heard from for a while and gives it up when
//    nothing at all comes back in time (`ServerLiveness`, on the connection's clock);
//  - the socket's keep-alive probes and its user timeout end a connection whose peer no
//    longer acknowledges anything, also while the connection is busy with a message.
#include <chrono>

#include "util/clock.hpp"
#include "util/result.hpp"

namespace quelbrin {

struct KeepAliveTimings {
  // A server silent this long gets a ping...
  Clock::Duration ping_after = std::chrono::seconds(15);
  // ...and is given up when nothing at all has come from it this long after the ping.
  Clock::Duration answer_within = std::chrono::seconds(15);
};

// What the connection loop asks on each check. Frames of any kind count as signs of life;
// so does the end of the handling of a message, during which nothing is read.
class ServerLiveness {
 public:
  enum class Due { Nothing, Ping, GiveUp };

  ServerLiveness(KeepAliveTimings timings, Clock::SteadyTime now) : timings_(timings), last_heard_(now) {}

  void heard(Clock::SteadyTime now);
  // Ping: the caller writes a ping and reports it with `pinged`.
  Due check(Clock::SteadyTime now) const;
  void pinged(Clock::SteadyTime now);
  // When `check` next has something to say, unless something is heard first.
  Clock::SteadyTime next_check() const;
  const KeepAliveTimings& timings() const { return timings_; }

 private:
  KeepAliveTimings timings_;
  Clock::SteadyTime last_heard_;
  bool ping_out_ = false;
  Clock::SteadyTime pinged_at_{};
};

// The socket's side: keep-alive probes after `idle` without traffic, every `interval`,
// `probes` of them, and a user timeout that ends the connection once data it sent has
// gone unacknowledged this long.
struct TcpKeepAlive {
  std::chrono::seconds idle{15};
  std::chrono::seconds interval{5};
  int probes = 3;
  std::chrono::milliseconds user_timeout{30000};
};
Status apply_tcp_keep_alive(int fd, const TcpKeepAlive& settings);

}  // namespace quelbrin
