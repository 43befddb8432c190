#pragma once
// One desktop agent per user: the first launch holds a lock file and listens on a Unix
// socket; a later launch hands its working directory and arguments over that socket
// ("cwd|arg|arg…") and ends. Both ends accept only a peer of the same user.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quelbrin::platform {

struct Handover {
  std::string cwd;
  std::vector<std::string> args;
};

std::string encode_handover(std::string_view cwd, const std::vector<std::string>& args);
// Splits at the first "|" into the working directory and the rest, the rest at every "|".
Handover decode_handover(std::string_view text);

// The largest hand-over text read; longer texts are cut there.
inline constexpr std::size_t kMaxHandoverBytes = 64 * 1024;

class SingleInstanceGuard {
 public:
  virtual ~SingleInstanceGuard() = default;
};

struct SingleInstanceOptions {
  // Folder of the lock file and the socket; empty: $XDG_RUNTIME_DIR, else the private
  // folder "quelbrin" of `private_runtime_dir`.
  std::string folder;
  // How long a second launch keeps trying to reach a first one that is still starting.
  unsigned connect_attempts = 30;
  unsigned connect_interval_ms = 100;
};

// The guard when this is the first launch (`on_handover` then runs on the guard's own
// thread for every later launch, with the text it sent); nullptr when the text was handed
// to the running agent; an error when neither could be done.
Result<std::unique_ptr<SingleInstanceGuard>> claim_single_instance(std::string_view identifier,
                                                                   std::string_view handover_text,
                                                                   std::function<void(std::string)> on_handover,
                                                                   const SingleInstanceOptions& options = {});

}  // namespace quelbrin::platform
