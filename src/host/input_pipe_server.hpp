#pragma once

namespace quelbrin::host {

// The secure-desktop worker's input pipe: one client at a time, one InputEvent JSON object
// a line. Runs for the life of the process.
[[noreturn]] void run_input_pipe_server();

}  // namespace quelbrin::host
