#include "signaling/keep_alive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quelbrin {

void ServerLiveness::heard(Clock::SteadyTime now) {
  last_heard_ = now;
  ping_out_ = false;
}

ServerLiveness::Due ServerLiveness::check(Clock::SteadyTime now) const {
  if (ping_out_) return now >= pinged_at_ + timings_.answer_within ? Due::GiveUp : Due::Nothing;
  return now >= last_heard_ + timings_.ping_after ? Due::Ping : Due::Nothing;
}

void ServerLiveness::pinged(Clock::SteadyTime now) {
  ping_out_ = true;
  pinged_at_ = now;
}

Clock::SteadyTime ServerLiveness::next_check() const {
  return ping_out_ ? pinged_at_ + timings_.answer_within : last_heard_ + timings_.ping_after;
}

Status apply_tcp_keep_alive(int fd, const TcpKeepAlive& settings) {
  const int on = 1;
  const int idle = static_cast<int>(settings.idle.count());
  const int interval = static_cast<int>(settings.interval.count());
  const int probes = settings.probes;
  const unsigned user_timeout = static_cast<unsigned>(settings.user_timeout.count());
  struct Option {
    int level, name;
    const void* value;
    socklen_t size;
    const char* what;
  };
  const Option options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on, "SO_KEEPALIVE"},
      {IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle, "TCP_KEEPIDLE"},
      {IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval, "TCP_KEEPINTVL"},
      {IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes, "TCP_KEEPCNT"},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout, "TCP_USER_TIMEOUT"},
  };
  for (const Option& o : options) {
    if (setsockopt(fd, o.level, o.name, o.value, o.size) != 0) {
      return make_error(std::string(o.what) + ": " + std::strerror(errno));
    }
  }
  return {};
}

}  // namespace quelbrin
