#pragma once
// The soft limit on open descriptors starts at 1024 for most sessions while the hard limit
// is far higher: a long-running role takes all it may have, so that many connections (a
// local flood among them) never leave it without a descriptor for its server, its pipes or
// its own window. Nothing in the agent uses select(), which is what the low default
// protects.
#include "util/result.hpp"

namespace quelbrin::platform {

// Raises the soft limit to the hard one; the error text when that is refused.
Status raise_descriptor_limit();

}  // namespace quelbrin::platform
