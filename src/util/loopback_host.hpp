#pragma once
#include <string_view>

namespace quelbrin {

// True for 127.0.0.0/8, ::1 (with or without brackets) and "localhost", the host written in
// lower case: the hosts a connection in the clear may go to, since it never leaves this
// machine.
bool is_loopback_host(std::string_view host);

}  // namespace quelbrin
