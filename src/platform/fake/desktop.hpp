#pragma once
#include <atomic>

#include "platform/desktop.hpp"

namespace quelbrin::platform::fake {

class DesktopProbe final : public platform::DesktopProbe {
 public:
  std::atomic<DesktopState> state{DesktopState::Active};
  std::atomic<bool> attached{true};
  bool attach_input_desktop() override { return attached; }
  DesktopState current_desktop_state() override { return state; }
};

}  // namespace quelbrin::platform::fake
