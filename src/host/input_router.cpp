#include "host/input_router.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "host/input_event.hpp"
#include "pipeline/host_link.hpp"
#include "platform/pipe.hpp"
#include "util/background_request.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace quelbrin::host {

namespace {

// Far enough back that the first event checks the desktop, attaches and may ask for the
// worker at once.
constexpr std::chrono::seconds kLongAgo{10};

bool has_type(const Json& v) {
  if (!v.is_object()) return false;
  auto t = v.find("t");
  return t != v.end() && t->is_string();
}

class SocketInputPipe final : public InputPipe {
 public:
  explicit SocketInputPipe(platform::Pipe pipe) : pipe_(std::move(pipe)) {}
  Status write_all(std::string_view bytes) override { return pipe_.write_all(bytes.data(), bytes.size()); }

 private:
  platform::Pipe pipe_;
};

class SystemInputHost final : public InputHost {
 public:
  // The probe keeps an X connection of the calling thread: this host lives on the input
  // thread and is asked only there.
  platform::DesktopState current_desktop_state() override {
    return platform::thread_desktop_probe().current_desktop_state();
  }
  bool attach_input_desktop() override { return platform::thread_desktop_probe().attach_input_desktop(); }
  Status request_secure_worker() override {
    if (!asker_.ask()) return make_error("servis isteği sürüyor");
    return Status::success();
  }
  Result<std::unique_ptr<InputPipe>> open_input_pipe() override {
    auto pipe = platform::open_pipe_client(platform::kInputPipe, false, true);
    if (!pipe) return std::move(pipe).take_error();
    return std::unique_ptr<InputPipe>(std::make_unique<SocketInputPipe>(std::move(pipe).value()));
  }

 private:
  std::shared_ptr<pipeline::HostLink> service_ = pipeline::make_system_host_link();
  // The exchange with the service waits up to its reply bound; the input thread does not.
  BackgroundRequest asker_{[service = service_] { (void)service->request_secure_worker(); }, log::target::kInput};
};

}  // namespace

std::unique_ptr<InputHost> make_system_input_host() { return std::make_unique<SystemInputHost>(); }

InputRouter::InputRouter(InputHost& host, Clock& clock) : host_(host), clock_(clock) {
  const auto now = clock_.steady_now();
  last_desktop_check_ = now - kLongAgo;
  last_worker_request_ = now - kLongAgo;
  fallback_start_ = now;
  last_desktop_attach_ = now - kLongAgo;
}

Clock::Duration InputRouter::since(Clock::SteadyTime then) const {
  const auto d = clock_.steady_now() - then;
  return d < Clock::Duration::zero() ? Clock::Duration::zero() : d;
}

void InputRouter::dispatch(platform::InputSynth& synth, const Json& event, SharedInputBounds& bounds) {
  bool to_pipe = false;
  if (since(last_desktop_check_) >= kDesktopRecheck || not_active_) {
    last_desktop_check_ = clock_.steady_now();
    not_active_ = host_.current_desktop_state() != platform::DesktopState::Active;
  }
  to_pipe = not_active_;
  if (fallback_) {
    if (since(fallback_start_) >= kFallbackDuration) {
      fallback_ = false;
      failures_ = 0;
    } else {
      to_pipe = true;
    }
  }
  if (to_pipe && send_to_pipe(event)) return;
  // No worker to take it: on X11 the user's own session can reach whatever is on the screen
  // (a screen saver, a locker's window), so the event goes there rather than being lost.
  inject(synth, event, bounds, !to_pipe);
}

bool InputRouter::send_to_pipe(const Json& event) {
  if (!pipe_) {
    if (std::chrono::duration_cast<std::chrono::seconds>(since(last_worker_request_)) >= kWorkerRequestInterval) {
      last_worker_request_ = clock_.steady_now();
      (void)host_.request_secure_worker();
    }
    auto opened = host_.open_input_pipe();
    // No worker yet, or it serves another session: the next event tries again.
    if (!opened) return false;
    pipe_ = std::move(opened).value();
  }
  std::string line;
  line.reserve(128);
  line = json::compact(event);
  line.push_back('\n');
  // A broken pipe loses this event: part of its line may have reached the worker already.
  if (!pipe_->write_all(line)) pipe_.reset();
  return true;
}

void InputRouter::inject(platform::InputSynth& synth, const Json& event, SharedInputBounds& bounds, bool counted) {
  pipe_.reset();
  // Only the shape is logged: the event may carry what the viewer types.
  if (!has_type(event)) {
    log::debug(log::target::kInput, "girdi olayı yok sayıldı: metin \"t\" alanı olan bir nesne değil");
  }
  if (since(last_desktop_attach_) >= kReattachInterval || failures_ != 0) {
    last_desktop_attach_ = clock_.steady_now();
    (void)host_.attach_input_desktop();
  }
  std::shared_lock lk(bounds.mu);
  const bool applied = apply_input_event(synth, event, bounds.value);
  // Failures while standing in for a missing worker say nothing new about this desktop.
  if (!counted) return;
  if (applied) {
    failures_ = 0;
    return;
  }
  ++failures_;
  if (failures_ >= kFailuresForFallback) {
    log::warn(log::target::kInput,
              "girdi enjeksiyonu engelleniyor (UIPI); girdi artık host pipe üzerinden gönderiliyor");
    fallback_ = true;
    fallback_start_ = clock_.steady_now();
  }
}

void drain_input_channel(InputReceiver& events, const std::function<void(const Json&)>& deliver) {
  for (;;) {
    std::optional<Json> held;
    while (!held) {
      if (events.finished()) return;
      held = events.recv_for(std::chrono::milliseconds(1000));
    }
    while (auto next = events.try_recv()) {
      if (!(is_move_event(*held) && is_move_event(*next))) {
        if (events.discarded()) return;
        deliver(*held);
      }
      held = std::move(next);
    }
    // An event taken just before a discard is not injected after it.
    if (events.discarded()) return;
    deliver(*held);
  }
}

void run_input_thread(InputReceiver events, std::shared_ptr<SharedInputBounds> bounds,
                      const InputThreadParts& parts) {
  platform::enable_privilege("SeDebugPrivilege");
  platform::enable_privilege("SeTcbPrivilege");
  platform::raise_thread_priority();
  std::unique_ptr<InputHost> host = parts.make_host();
  std::unique_ptr<platform::InputSynth> synth = parts.make_synth();
  {
    InputRouter router(*host, *parts.clock);
    drain_input_channel(events, [&](const Json& e) { router.dispatch(*synth, e, *bounds); });
  }
  // The synthesiser goes first: keys the viewer still holds are released on this desktop.
  synth.reset();
}

Result<InputSender> spawn_input_thread(std::shared_ptr<SharedInputBounds> bounds, InputThreadParts parts) {
  auto [tx, rx] = make_input_queue();
  auto rxp = std::make_shared<InputReceiver>(std::move(rx));
  auto t = spawn_thread("quelbrin-input", [rxp, bounds = std::move(bounds), parts = std::move(parts)]() mutable {
    run_input_thread(std::move(*rxp), std::move(bounds), parts);
  });
  if (!t) return make_error(t.error());
  return std::move(tx);
}

}  // namespace quelbrin::host
