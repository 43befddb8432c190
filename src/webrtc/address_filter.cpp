#include "webrtc/address_filter.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "webrtc/gst_glue.hpp"

namespace quelbrin::webrtc::gst {

void add_filtered_local_addresses(NiceAgent* agent, const std::function<bool(std::string_view)>& accept) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  int added = 0;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
    if (!accept(text)) continue;
    NiceAddress addr;
    nice_address_init(&addr);
    if (!nice_address_set_from_string(&addr, text)) continue;
    nice_agent_add_local_address(agent, &addr);
    ++added;
  }
  freeifaddrs(list);
  if (added == 0) log::warn(kTarget, "ICE: no usable local address");
}

}  // namespace quelbrin::webrtc::gst
