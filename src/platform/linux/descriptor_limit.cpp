#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quelbrin::platform {

Status raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return make_error(fmt::format("getrlimit: {} (os error {})", std::strerror(errno), errno));
  }
  if (lim.rlim_cur == lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return make_error(fmt::format("setrlimit: {} (os error {})", std::strerror(errno), errno));
  }
  return {};
}

}  // namespace quelbrin::platform
