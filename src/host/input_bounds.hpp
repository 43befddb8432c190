#pragma once
// The streamed screen in desktop pixels: where the viewer's 0..1 pointer positions land.
#include <cstdint>
#include <shared_mutex>

namespace quelbrin::host {

struct InputBounds {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Written by the session at its start and on a screen switch, read by its input thread.
struct SharedInputBounds {
  std::shared_mutex mu;
  InputBounds value;
};

}  // namespace quelbrin::host
