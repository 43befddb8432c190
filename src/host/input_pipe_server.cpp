#include "host/input_pipe_server.hpp"

#include <chrono>
#include <string>
#include <thread>

#include "host/input_event.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace quelbrin::host {

namespace {

constexpr const char* kTarget = log::target::kSecureWorker;
constexpr std::size_t kReadChunk = 8 * 1024;

// False when the connection must end (bytes that are not UTF-8).
bool apply_line(std::string_view line, platform::InputSynth& synth, platform::DesktopProbe& desktop,
                const std::function<InputBounds()>& rectangle) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return true;
  if (utf8_lossy(line) != line) return false;
  json::RepeatedKeys repeated;
  auto event = json::parse_keeping_last(line, repeated);
  if (!event) return true;
  (void)desktop.attach_input_desktop();
  (void)apply_input_event(synth, *event, rectangle());
  return true;
}

}  // namespace

InputBounds primary_screen_bounds(platform::Screen& screen) {
  InputBounds b{0, 0, 1, 1};
  auto monitors = screen.monitors();
  if (!monitors || monitors->empty()) return b;
  const platform::Monitor* m = &monitors->front();
  for (const auto& candidate : *monitors) {
    if (candidate.primary) {
      m = &candidate;
      break;
    }
  }
  b.left = m->x;
  b.top = m->y;
  b.width = m->width < 2 ? 1 : m->width;
  b.height = m->height < 2 ? 1 : m->height;
  return b;
}

void serve_input_client(platform::Pipe& client, platform::InputSynth& synth, platform::DesktopProbe& desktop,
                        const std::function<InputBounds()>& rectangle) {
  std::string pending;
  char buf[kReadChunk];
  for (;;) {
    auto n = client.read_some(buf, sizeof buf, -1);
    if (!n || *n == 0) break;
    pending.append(buf, *n);
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      if (!apply_line(std::string_view(pending).substr(start, nl - start), synth, desktop, rectangle)) return;
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  // The last line may end with the stream instead of a line feed.
  (void)apply_line(pending, synth, desktop, rectangle);
}

void run_input_pipe_server() {
  platform::enable_privilege("SeDebugPrivilege");
  platform::enable_privilege("SeTcbPrivilege");
  auto synth = platform::make_input_synth();
  for (;;) {
    auto server = platform::create_pipe_server(platform::kInputPipe, platform::PipeDirection::Inbound);
    if (!server) {
      log::warn(kTarget, "--server: input pipe: {}", server.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    auto client = server->accept(-1);
    if (!client) continue;
    log::info(kTarget, "--server: input istemcisi bağlandı");
    serve_input_client(*client, *synth, platform::thread_desktop_probe(),
                       [] { return primary_screen_bounds(platform::thread_screen()); });
    client->close();
    log::info(kTarget, "--server: input istemcisi ayrıldı");
  }
}

}  // namespace quelbrin::host
