#pragma once
// The NAL unit types of an Annex-B H.264 access unit, for tests that check what an encoder wrote.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace quelbrin::testing {

// The type of each unit after a 00 00 01 start code (a four-byte start code ends in one too).
inline std::vector<int> nal_types(std::span<const std::uint8_t> au) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      types.push_back(au[i + 3] & 0x1F);
      i += 2;
    }
  }
  return types;
}

inline bool has(const std::vector<int>& types, int type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

}  // namespace quelbrin::testing
