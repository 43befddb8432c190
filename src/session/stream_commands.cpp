#include "session/stream_commands.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/signaling_context.hpp"
#include "settings/stream_prefs.hpp"
#include "util/log.hpp"

namespace quelbrin {

namespace {

constexpr std::uint32_t kAutoFps = 40;

std::vector<SessionHandle> live_handles(const AsyncRwLock<SessionMap>::ReadGuard& sessions) {
  return collect_session_handles(*sessions);
}

// Runs `apply` on the live manager when the slot can be read at once; a busy or empty slot
// leaves the sessions as they are.
template <class F>
boost::asio::awaitable<void> with_live_manager(SignalingContext& context, F apply) {
  if (!context.manager_slot) co_return;
  auto slot = context.manager_slot->try_read();
  if (!slot) co_return;
  std::shared_ptr<SessionManager> manager = **slot;
  if (!manager) co_return;
  co_await apply(*manager);
}

boost::asio::awaitable<void> apply_if_live(SignalingContext& context) {
  co_await with_live_manager(context, [](SessionManager& m) { return apply_stream_settings(m); });
}

}  // namespace

std::uint32_t snap_preferred_fps(std::uint32_t fps) {
  if (fps == 0) return 0;
  if (fps < 35) return 30;
  if (fps < 45) return 40;
  if (fps < 55) return 50;
  return 60;
}

boost::asio::awaitable<void> apply_stream_settings(SessionManager& manager) {
  auto& s = stream_settings;
  const std::uint32_t quality = s.image_quality.get();
  const std::uint32_t custom = s.custom_bitrate_kbps.get();
  const std::uint32_t preferred = s.preferred_fps.get();
  const BitrateBounds bounds = bitrate_bounds(quality, custom);
  const std::uint32_t fps = preferred == 0 ? kAutoFps : preferred;

  std::vector<SessionHandle> handles;
  {
    auto sessions = co_await manager.sessions.read();
    handles = live_handles(sessions);
  }
  for (auto& handle : handles) {
    auto session = co_await handle->lock();
    const std::uint32_t b = std::clamp(bounds.start, bounds.lower, bounds.upper);
    session->bitrate_bps()->store(b, std::memory_order_relaxed);
    s.target_bitrate_kbps.set(b / 1000);
    session->auto_fps()->store(fps, std::memory_order_relaxed);
    s.target_fps.set(fps);
  }
  handles.clear();
  log::info(log::target::kStreamPrefs, "görüntü kalitesi: {} → {} kbps, fps={}", image_quality_word(quality),
            bounds.start / 1000, preferred == 0 ? std::string("auto") : std::to_string(preferred));
}

boost::asio::awaitable<OrderedJson> set_image_quality(SignalingContext& context, const std::string& quality) {
  auto& s = stream_settings;
  if (quality == "low") {
    s.image_quality.set(static_cast<std::uint32_t>(ImageQuality::Low));
    s.preferred_fps.set(60);
    s.target_fps.set(60);
    s.target_bitrate_kbps.set(3000);
  } else if (quality == "custom") {
    s.image_quality.set(static_cast<std::uint32_t>(ImageQuality::Custom));
    s.target_bitrate_kbps.set(clamp_custom_bitrate(s.custom_bitrate_kbps.get()));
  } else if (quality == "best") {
    s.image_quality.set(static_cast<std::uint32_t>(ImageQuality::Best));
    s.preferred_fps.set(0);
    s.target_bitrate_kbps.set(12000);
  } else {
    s.image_quality.set(static_cast<std::uint32_t>(ImageQuality::Balanced));
    s.preferred_fps.set(0);
    s.target_bitrate_kbps.set(6000);
  }
  save_stream_prefs();
  co_await apply_if_live(context);
  co_return respond_stream_stats();
}

boost::asio::awaitable<OrderedJson> set_custom_bitrate(SignalingContext& context, std::uint32_t kbps) {
  auto& s = stream_settings;
  const std::uint32_t k = clamp_custom_bitrate(kbps);
  s.custom_bitrate_kbps.set(k);
  s.image_quality.set(static_cast<std::uint32_t>(ImageQuality::Custom));
  s.target_bitrate_kbps.set(k);
  save_stream_prefs();
  co_await apply_if_live(context);
  co_return respond_stream_stats();
}

boost::asio::awaitable<std::uint32_t> set_preferred_fps(SignalingContext& context, std::uint32_t fps) {
  auto& s = stream_settings;
  using SlotGuard = std::optional<AsyncRwLock<std::shared_ptr<SessionManager>>::ReadGuard>;
  SlotGuard slot = context.manager_slot ? context.manager_slot->try_read() : SlotGuard{};
  const std::uint32_t snapped = snap_preferred_fps(fps);
  if (snapped == 0) {
    s.preferred_fps.set(0);
  } else {
    s.preferred_fps.set(snapped);
    s.target_fps.set(snapped);
    s.image_quality.set(static_cast<std::uint32_t>(ImageQuality::Custom));
  }
  save_stream_prefs();
  std::shared_ptr<SessionManager> manager = slot ? **slot : nullptr;
  if (manager) {
    std::vector<SessionHandle> handles;
    {
      auto sessions = co_await manager->sessions.read();
      handles = live_handles(sessions);
    }
    const std::uint32_t live_fps = snapped == 0 ? kAutoFps : snapped;
    for (auto& handle : handles) {
      auto session = co_await handle->lock();
      session->auto_fps()->store(live_fps, std::memory_order_relaxed);
      s.target_fps.set(live_fps);
      s.target_bitrate_kbps.set(session->bitrate_bps()->load(std::memory_order_relaxed) / 1000);
    }
    log::info(log::target::kStreamPrefs, "FPS tercihi: {}",
              snapped == 0 ? std::string("otomatik (40–60)") : std::to_string(snapped) + " (sabit)");
  }
  co_return snapped;
}

}  // namespace quelbrin
