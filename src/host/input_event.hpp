#pragma once
// One viewer input event (a JSON object with a text "t") turned into synthesiser calls.
#include <cstdint>
#include <optional>
#include <string_view>

#include "host/input_bounds.hpp"
#include "platform/input.hpp"
#include "util/json.hpp"

namespace quelbrin::host {

// The virtual key of a named key: looked up by the "key" text first, then by the "code"
// text. Printable characters other than the blank have none: they are typed as text.
std::optional<std::uint8_t> map_key(std::string_view key, std::string_view code);

// The desktop pixel of a 0..1 position on `bounds` (clamped to 0..1; 1 lands one pixel
// past the last column or row).
std::int32_t map_axis(double fraction, std::int32_t origin, std::uint32_t extent);

// False only when a synthesiser operation that was tried reported failure; events that
// are not objects, of unknown type or with nothing to inject give true. Malformed fields
// take their defaults and never fail.
bool apply_input_event(platform::InputSynth& synth, const Json& event, const InputBounds& bounds);

}  // namespace quelbrin::host
