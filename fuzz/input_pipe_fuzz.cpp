// The secure-desktop worker's input pipe: one client's bytes, in writes of a size the first
// byte picks, through the line reader onto a recording synthesiser.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "host/input_pipe_server.hpp"
#include "platform/fake/desktop.hpp"
#include "platform/fake/input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelbrin;
  if (size < 1) return 0;
  const std::size_t write_size = 1 + data[0];
  auto log = std::make_shared<platform::fake::InputLog>();
  platform::fake::InputSynth synth(log);
  platform::fake::DesktopProbe desktop;
  host::InputLineReader reader(synth, desktop, [] { return host::InputBounds{-1920, 0, 3840, 1080}; });
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  bool open = true;
  for (std::size_t at = 0; open && at < bytes.size(); at += write_size) {
    open = reader.feed(bytes.substr(at, std::min(write_size, bytes.size() - at)));
  }
  if (open) reader.finish();
  return 0;
}
