#pragma once
// The secure-desktop worker's input pipe: one client at a time, one InputEvent JSON object
// a line, each injected on the input desktop onto the primary screen.
#include <functional>

#include "host/input_bounds.hpp"
#include "platform/desktop.hpp"
#include "platform/input.hpp"
#include "platform/pipe.hpp"
#include "platform/screen.hpp"

namespace quelbrin::host {

// The primary monitor's rectangle (each side at least 1); the whole first monitor when none
// is marked primary, 1 × 1 at the origin when the monitors cannot be read.
InputBounds primary_screen_bounds(platform::Screen& screen);

// Reads lines until the client closes its end, a read fails or the bytes are not UTF-8.
// Empty lines and lines that are not one JSON value are skipped; every other value is
// injected (its result is not looked at).
void serve_input_client(platform::Pipe& client, platform::InputSynth& synth, platform::DesktopProbe& desktop,
                        const std::function<InputBounds()>& rectangle);

// Runs for the life of the process.
[[noreturn]] void run_input_pipe_server();

}  // namespace quelbrin::host
