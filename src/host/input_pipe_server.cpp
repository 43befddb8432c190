#include "host/input_pipe_server.hpp"

#include <poll.h>

#include <cerrno>
#include <string>

#include "host/input_event.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace quelbrin::host {

namespace {

constexpr const char* kTarget = log::target::kSecureWorker;
constexpr std::size_t kReadChunk = 8 * 1024;

// One served client. The synthesiser is the client's own: releasing it with the connection
// lets go of every key and button the client still holds down on the console display.
struct InputClient {
  InputClient(platform::Pipe p, const InputServerParts& parts, platform::DesktopProbe& desktop)
      : pipe(std::move(p)), synth(parts.make_synth()), lines(*synth, desktop, parts.rectangle),
        last_line(parts.clock->steady_now()) {}

  platform::Pipe pipe;
  std::unique_ptr<platform::InputSynth> synth;
  InputLineReader lines;
  Clock::SteadyTime last_line;
};

// Reads what the client sent; false once its connection has ended.
bool read_client(InputClient& client, Clock& clock) {
  char buf[kReadChunk];
  auto n = client.pipe.read_some(buf, sizeof buf, 0);
  if (!n) return platform::Pipe::is_timeout(n.error());
  if (*n == 0) {
    client.lines.finish();
    return false;
  }
  // A line counts from when it came, not from when its injection ended: injecting takes a
  // while when the console's display is busy.
  const Clock::SteadyTime came = clock.steady_now();
  const std::uint64_t before = client.lines.lines();
  const bool open = client.lines.feed(std::string_view(buf, *n));
  if (client.lines.lines() != before) client.last_line = came;
  return open;
}

// The line is never read whole: the client would otherwise decide how much the worker holds.
void too_long() {
  log::warn(kTarget, "--server: input satırı çok uzun ({} bayttan fazla) — istemci kapatılıyor",
            kMaxInputLineBytes);
}

void end_client(std::unique_ptr<InputClient>& client) {
  client.reset();
  log::info(kTarget, "--server: input istemcisi ayrıldı");
}

// Serves clients of one listening instance; returns when the instance broke or `keep_going`
// said false.
void serve_instance(platform::PipeServer& server, const InputServerParts& parts, platform::DesktopProbe& desktop) {
  std::unique_ptr<InputClient> client;
  const int slice = static_cast<int>(parts.slice.count());
  while (parts.keep_going()) {
    pollfd fds[2] = {{server.listen_fd(), POLLIN, 0}, {client ? client->pipe.fd() : -1, POLLIN, 0}};
    int r = ::poll(fds, 2, slice);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (client && fds[1].revents != 0 && !read_client(*client, *parts.clock)) end_client(client);
    if ((fds[0].revents & POLLIN) == 0) continue;
    auto newcomer = server.accept_and_keep_listening(0);
    if (!newcomer) {
      // A peer that failed the check was closed; anything else means the listener broke.
      if (platform::Pipe::is_timeout(newcomer.error())) continue;
      break;
    }
    if (client && parts.clock->steady_now() - client->last_line < kIdleClientYields) {
      // The served client is busy: the newcomer is refused, as an open of a busy pipe is.
      continue;
    }
    if (client) end_client(client);
    client = std::make_unique<InputClient>(std::move(newcomer).value(), parts, desktop);
    log::info(kTarget, "--server: input istemcisi bağlandı");
  }
  if (client) end_client(client);
}

}  // namespace

InputLineReader::InputLineReader(platform::InputSynth& synth, platform::DesktopProbe& desktop,
                                 std::function<InputBounds()> rectangle)
    : synth_(synth), desktop_(desktop), rectangle_(std::move(rectangle)) {}

bool InputLineReader::apply(std::string_view line) {
  ++lines_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return true;
  if (utf8_lossy(line) != line) return false;
  json::RepeatedKeys repeated;
  auto event = json::parse_keeping_last(line, repeated);
  if (!event) return true;
  (void)desktop_.attach_input_desktop();
  (void)apply_input_event(synth_, *event, rectangle_());
  return true;
}

bool InputLineReader::feed(std::string_view bytes) {
  std::size_t start = 0;
  for (auto nl = bytes.find('\n'); nl != std::string_view::npos; nl = bytes.find('\n', start)) {
    const std::size_t length = pending_.size() + (nl - start);
    if (length > kMaxInputLineBytes) {
      too_long();
      pending_.clear();
      return false;
    }
    bool go_on;
    if (pending_.empty()) {
      go_on = apply(bytes.substr(start, nl - start));
    } else {
      pending_.append(bytes.substr(start, nl - start));
      go_on = apply(pending_);
      pending_.clear();
    }
    if (!go_on) return false;
    start = nl + 1;
  }
  if (pending_.size() + (bytes.size() - start) > kMaxInputLineBytes) {
    too_long();
    pending_.clear();
    return false;
  }
  pending_.append(bytes.substr(start));
  return true;
}

void InputLineReader::finish() {
  if (!pending_.empty()) (void)apply(pending_);
  pending_.clear();
}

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

void serve_input_pipe(const InputServerParts& parts) {
  platform::DesktopProbe& desktop = parts.desktop ? *parts.desktop : platform::thread_desktop_probe();
  while (parts.keep_going()) {
    auto server = platform::create_pipe_server(platform::kInputPipe, platform::PipeDirection::Inbound);
    if (!server) {
      log::warn(kTarget, "--server: input pipe: {}", server.error());
      parts.clock->sleep_blocking(std::chrono::milliseconds(500));
      continue;
    }
    serve_instance(*server, parts, desktop);
  }
}

void run_input_pipe_server(const std::function<bool()>& keep_going) {
  platform::enable_privilege("SeDebugPrivilege");
  platform::enable_privilege("SeTcbPrivilege");
  InputServerParts parts;
  parts.keep_going = keep_going;
  serve_input_pipe(parts);
}

}  // namespace quelbrin::host
