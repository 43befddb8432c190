#include "session/session_manager.hpp"

// GCC 12's false -Wmismatched-new-delete on coroutine frames: coroutine rule 5 in the README.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "capture/scale.hpp"
#include "core/signaling_context.hpp"
#include "core/status.hpp"
#include "pipeline/metrics.hpp"
#include "session/manager_status.hpp"
#include "settings/password.hpp"
#include "settings/stream_prefs.hpp"
#include "signaling/protocol.hpp"
#include "util/decimal.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/spawn.hpp"
#include "viewer/remote_session.hpp"

namespace quelbrin {

std::vector<SessionHandle> collect_session_handles(const SessionMap& sessions) {
  std::vector<SessionHandle> out;
  out.reserve(sessions.size());
  for (const auto& entry : sessions) out.push_back(entry.second);
  return out;
}

namespace {

constexpr const char* kTarget = log::target::kSessionManager;

std::atomic<void (*)()> g_window_reset{nullptr};

void emit_json(const AppHandle& app, std::string_view name, const Json& payload) {
  (void)app.emit(name, json::compact(payload));
}

boost::asio::any_io_executor executor_of(const SessionManager& manager) {
  return manager.backend ? manager.backend->executor : boost::asio::any_io_executor();
}

Clock& clock_of(const SessionManager& manager) {
  return manager.backend && manager.backend->clock ? *manager.backend->clock : real_clock();
}

boost::asio::awaitable<Result<std::vector<ScreenInfo>>> list_screens_of(const SessionManager& manager) {
  if (!manager.backend) co_return make_error("ekran listesi: not available");
  if (manager.backend->list_screens_async) co_return co_await manager.backend->list_screens_async();
  if (!manager.backend->list_screens) co_return make_error("ekran listesi: not available");
  co_return manager.backend->list_screens();
}

// Local candidates wait here until the offer has gone out: some viewers refuse candidates
// that arrive before the description they belong to.
struct CandidateGate {
  std::mutex mu;
  bool open = false;
  std::vector<Json> held;
  SignalSender tx;
  std::string viewer_id;

  void forward(Json candidate) {
    std::lock_guard lk(mu);
    if (!open) {
      held.push_back(std::move(candidate));
      return;
    }
    send(candidate);
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    for (auto& c : held) send(c);
    held.clear();
  }

 private:
  void send(const Json& candidate) {
    Json data = Json::object();
    data["ice"] = candidate;
    send_signal_to_viewer(tx, viewer_id, data);
  }
};

// The number of the viewer's live admission, if it has one.
boost::asio::awaitable<std::optional<std::uint64_t>> admission_of(SessionManager& m, const std::string& viewer_id) {
  auto admissions = co_await m.admissions.read();
  auto it = admissions->live.find(viewer_id);
  if (it == admissions->live.end()) co_return std::nullopt;
  co_return it->second;
}

boost::asio::awaitable<void> end_admission(SessionManager& m, const std::string& viewer_id) {
  auto admissions = co_await m.admissions.write();
  admissions->live.erase(viewer_id);
}

// Stores the screens offered to the viewer while `admission` is still its live one. The
// admission is read under the offers' lock: an end of the viewer, which ends the admission
// before it drops the offer, either comes first (nothing is stored) or drops this one.
boost::asio::awaitable<bool> keep_screen_offer(SessionManager& m, const std::string& viewer_id,
                                               std::uint64_t admission, const std::vector<ScreenInfo>& screens) {
  auto offers = co_await m.screen_offers.write();
  {
    auto admissions = co_await m.admissions.read();
    auto it = admissions->live.find(viewer_id);
    if (it == admissions->live.end() || it->second != admission) co_return false;
  }
  (*offers)[viewer_id] = screens;
  co_return true;
}

// The one close of a session that has left the map, whether it was removed or replaced:
// it runs once nothing of the manager is held any more, so a slow close holds up no other
// viewer.
boost::asio::awaitable<void> close_session(const SessionHandle& handle) {
  auto session = co_await handle->lock();
  co_await session->close();
}

// One session of a viewer as its own start registered it.
struct ExpectedSession {
  SessionHandle handle;
  std::uint64_t admission = 0;
};

struct Retired {
  bool found = false;
  // The viewer has been admitted again since the expected session's start: the name, the
  // screen offer and the window's entry belong to that later admission.
  bool moved_on = false;
};

// The one removal from the map: the viewer's session (only `expected`, when given) leaves
// the map and the count under the map's write lock, and is closed after. An expected
// session takes its own admission with it, and only that one: a later admission of the
// viewer belongs to a start still under way.
boost::asio::awaitable<Retired> retire_session(SessionManager& m, const std::string& viewer_id,
                                               const ExpectedSession* expected = nullptr) {
  Retired out;
  SessionHandle removed;
  {
    auto sessions = co_await m.sessions.write();
    auto it = sessions->find(viewer_id);
    if (it == sessions->end() || (expected && it->second != expected->handle)) co_return out;
    out.found = true;
    removed = std::move(it->second);
    sessions->erase(it);
    if (expected) {
      auto admissions = co_await m.admissions.write();
      auto live = admissions->live.find(viewer_id);
      if (live != admissions->live.end()) {
        if (live->second == expected->admission) {
          admissions->live.erase(live);
        } else {
          out.moved_on = true;
        }
      }
    }
    auto count = co_await m.session_count.write();
    if (*count > 0) *count -= 1;
  }
  co_await close_session(removed);
  co_return out;
}

// After a failure the status counts the sessions left, waiting for the cells, and a
// pending consent request does not show in it.
boost::asio::awaitable<void> publish_count_status(SessionManager& m) {
  std::uint64_t left = 0;
  {
    auto count = co_await m.session_count.read();
    left = *count;
  }
  std::vector<SessionSummary> list;
  {
    auto names = co_await m.operator_names.read();
    for (const auto& entry : *names) list.push_back({entry.first, entry.second});  // coroutine rule 3
  }
  if (!m.context) co_return;
  StatusSessions status = session_status(left, std::move(list));
  (void)emit_agent_status_event(
      m.app, build_agent_status(*m.context, status.connection, status.detail, std::move(status.sessions)));
}

// How an ending tells the window. The agent's and the viewer's own ends always tell it;
// the end of a failed session (its peer connection, or no answer in time) only when it
// found the session, and with the status from the count of the sessions left, first.
enum class EndRoad { Ended, Failed };

// The one ending of a viewer, for every road: its admission ends before the map is
// touched (a start still under way then either registers in time to be found here, or
// finds its admission gone and closes itself), its session leaves the map and is closed,
// its name and its screen offer go, and the window is told. A screen offer outlives no
// end: without an admission a pick from it starts nothing. The end of one failed session
// (`expected`) touches the viewer only when that session is still the one in the map.
// A viewer admitted again meanwhile keeps what its new admission holds; only the count
// of the old session goes.
boost::asio::awaitable<Retired> end_viewer(SessionManager& m, const std::string& viewer_id, EndRoad road,
                                           const ExpectedSession* expected = nullptr) {
  if (!expected) co_await end_admission(m, viewer_id);
  const Retired retired = co_await retire_session(m, viewer_id, expected);
  if (road == EndRoad::Failed && !retired.found) co_return retired;
  if (!retired.moved_on) {
    {
      auto names = co_await m.operator_names.write();
      names->erase(viewer_id);
    }
    auto offers = co_await m.screen_offers.write();
    offers->erase(viewer_id);
  }
  if (road == EndRoad::Failed) co_await publish_count_status(m);
  if (!retired.moved_on) {
    Json ended = {{"viewerId", viewer_id}};
    emit_json(m.app, "session-ended", ended);
  }
  {
    auto sessions = co_await m.sessions.read();
    if (sessions->empty()) reset_stream_measurements();
  }
  if (road == EndRoad::Ended) publish_agent_status(m);
  co_return retired;
}

}  // namespace

namespace {

// What one start of the remote session owns while it runs.
struct RemoteStart {
  ViewerSessionRequest request;
  std::shared_ptr<const viewer::ViewerServices> services;
};

boost::asio::awaitable<Result<StartedViewerSession>> start_remote_session(std::shared_ptr<RemoteStart> state) {
  viewer::SessionStart args;
  args.app = state->request.app;
  args.viewer_id = state->request.viewer_id;
  args.ice_servers = state->request.ice_servers;
  args.screen = state->request.screen;
  args.relay_only = state->request.relay_only;
  args.forward_candidate = state->request.forward_candidate;
  args.on_failure = state->request.on_peer_failure;
  args.on_closed = state->request.on_peer_closed;
  args.on_media_ended = state->request.on_media_ended;
  auto started = co_await viewer::RemoteSession::start(args, state->services);
  if (!started) co_return make_error(started.error());
  std::unique_ptr<viewer::RemoteSession> remote = std::move(started->session);
  U32Cell bitrate = remote->bitrate_bps;
  U32Cell fps = remote->auto_fps;
  StartedViewerSession out{WebRtcSession(args.viewer_id, std::move(remote), std::move(bitrate), std::move(fps)),
                           std::move(started->offer)};
  co_return out;
}

void reset_encode_window() { pipeline::stats_window().reset(); }

}  // namespace

std::shared_ptr<const ViewerBackend> default_viewer_backend(const AppHandle& app) {
  // Every session of the agent measures into the pipeline's one window.
  set_stream_window_reset(&reset_encode_window);
  auto b = std::make_shared<ViewerBackend>();
  b->list_screens = [] { return capture::list_screens(); };
  Runtime* rt = app.runtime;
  if (rt == nullptr) {
    b->start_session = [](ViewerSessionRequest) -> boost::asio::awaitable<Result<StartedViewerSession>> {
      co_return make_error("WebRTC oturumu: not available without the agent's runtime");
    };
    return b;
  }
  b->executor = rt->executor();
  // Each screen is grabbed for its thumbnail: that is blocking work.
  b->list_screens_async = [rt]() { return rt->spawn_blocking([] { return capture::list_screens(); }); };
  auto services = std::make_shared<const viewer::ViewerServices>(
      viewer::default_viewer_services(stream_settings, b->executor, rt));
  b->start_session = [services](ViewerSessionRequest request) {
    auto state = std::make_shared<RemoteStart>(RemoteStart{std::move(request), services});
    return start_remote_session(std::move(state));
  };
  return b;
}

std::shared_ptr<const ViewerBackend> viewer_backend_for(const AppHandle& app) {
  if (app.state) {
    if (auto cell = app.state->get<ViewerBackendCell>(); cell && cell->backend) return cell->backend;
  }
  return default_viewer_backend(app);
}

std::shared_ptr<SessionManager> make_session_manager(AppHandle app, std::shared_ptr<SignalingContext> context,
                                                     SignalSender signal_tx,
                                                     std::shared_ptr<const ViewerBackend> backend) {
  auto m = std::make_shared<SessionManager>();
  m->app = std::move(app);
  m->context = std::move(context);
  m->signal_tx = std::move(signal_tx);
  m->backend = std::move(backend);
  return m;
}

// ---- messages ---------------------------------------------------------------------------

// The byte-exact builders live with the rest of the message catalogue.
void send_accept(const SignalSender& tx, const std::string& viewer_id) { signaling::send_accept(tx, viewer_id); }

void send_reject(const SignalSender& tx, const std::string& viewer_id, const std::string& reason) {
  signaling::send_reject(tx, viewer_id, reason);
}

void send_signal_to_viewer(const SignalSender& tx, const std::string& viewer_id, const Json& data) {
  signaling::send_signal_to_viewer(tx, viewer_id, data);
}

void send_hangup(const SignalSender& tx, const std::string& viewer_id) {
  (void)tx.send(signaling::hangup_message(viewer_id));
}

Json screens_signal_data(const std::vector<ScreenInfo>& screens) {
  Json list = Json::array();
  for (const auto& s : screens) list.push_back(capture::to_json(s));
  Json data = Json::object();
  data["screens"] = std::move(list);
  return data;
}

std::vector<IceServer> usable_ice_servers(const std::vector<Json>& entries) {
  std::vector<IceServer> out;
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    auto urls = e.find("urls");
    if (urls == e.end()) continue;
    IceServer server;
    if (urls->is_string()) {
      server.urls.push_back(urls->get<std::string>());
    } else if (urls->is_array()) {
      for (const auto& u : *urls) {
        if (u.is_string()) server.urls.push_back(u.get<std::string>());
      }
      if (server.urls.empty()) continue;
    } else {
      continue;
    }
    if (auto u = e.find("username"); u != e.end() && u->is_string()) server.username = u->get<std::string>();
    // Some servers name the credential "password"; it counts only where "credential" is absent.
    if (auto c = e.find("credential"); c != e.end()) {
      if (c->is_string()) server.credential = c->get<std::string>();
    } else if (auto pw = e.find("password"); pw != e.end() && pw->is_string()) {
      server.credential = pw->get<std::string>();
    }
    out.push_back(std::move(server));
  }
  return out;
}

// ---- admission --------------------------------------------------------------------------

boost::asio::awaitable<std::optional<std::uint64_t>> admit_viewer(SessionManager& manager,
                                                                  const std::string& viewer_id) {
  auto admissions = co_await manager.admissions.write();
  if (admissions->closed) co_return std::nullopt;
  const std::uint64_t number = ++admissions->issued;
  admissions->live[viewer_id] = number;
  co_return number;
}

boost::asio::awaitable<void> end_admissions(SessionManager& manager) {
  auto admissions = co_await manager.admissions.write();
  admissions->closed = true;
  admissions->live.clear();
}

boost::asio::awaitable<void> remember_operator_name(SessionManager& manager, const std::string& viewer_id,
                                                    const std::string& operator_name) {
  {
    auto names = co_await manager.operator_names.write();
    (*names)[viewer_id] = operator_name;
  }
  (void)co_await admit_viewer(manager, viewer_id);
}

namespace {

struct OfferStart {
  std::shared_ptr<SessionManager> manager;
  std::string viewer_id;
};

// The screen offer right after an accept; a failure ends the viewer again.
boost::asio::awaitable<void> offer_after_accept(std::shared_ptr<OfferStart> state) {
  SessionManager& m = *state->manager;
  Status offered = co_await offer_screens(state->manager, state->viewer_id);
  if (!offered) {
    log::error(kTarget, "ekran teklifi: {}", offered.error());
    co_await end_viewer_session(m, state->viewer_id, true);
    publish_agent_status(m);
  }
}

// The accept goes out only while the admission it answers is still live, checked and sent
// under the admissions' lock: a hangup that ended the admission meanwhile gets no accept.
boost::asio::awaitable<bool> accept_if_admitted(SessionManager& m, const std::string& viewer_id,
                                                std::uint64_t admission) {
  auto admissions = co_await m.admissions.read();
  auto it = admissions->live.find(viewer_id);
  if (it == admissions->live.end() || it->second != admission) co_return false;
  send_accept(m.signal_tx, viewer_id);
  co_return true;
}

}  // namespace

void start_screen_offer(const std::shared_ptr<SessionManager>& manager, const std::string& viewer_id) {
  auto state = std::make_shared<OfferStart>(OfferStart{manager, viewer_id});
  spawn_task(executor_of(*manager), "screen-offer", offer_after_accept(std::move(state)));
}

void start_consent_timeout(const std::shared_ptr<SessionManager>& manager, const std::string& viewer_id) {
  auto timer = consent_timeout_task(manager, viewer_id);
  spawn_task(executor_of(*manager), "consent-timeout", std::move(timer));
}

boost::asio::awaitable<Status> answer_consent(const std::shared_ptr<SessionManager>& manager,
                                              const std::string& viewer_id, bool accepted, const std::string& reason) {
  PendingConsent request;
  std::optional<std::uint64_t> admission;
  {
    auto pending = co_await manager->pending_consent.lock();
    if (!pending->has_value()) co_return make_error("bekleyen istek yok");
    if ((*pending)->viewer_id != viewer_id) co_return make_error("farklı bir istek bekleniyor");
    request = std::move(**pending);
    pending->reset();
    // Admitted before the request is let go: the viewer's hangup either still finds the
    // request (and drops it) or comes after the admission (and ends it), never between.
    if (accepted) {
      {
        auto names = co_await manager->operator_names.write();
        (*names)[viewer_id] = request.operator_name;
      }
      admission = co_await admit_viewer(*manager, viewer_id);
    }
  }
  Json closed = {{"viewerId", viewer_id}};
  emit_json(manager->app, "consent-closed", closed);
  if (accepted) {
    log::info(kTarget, "onay verildi: {} ({})", log::outside(viewer_id), log::outside(request.operator_name));
    // The start runs on its own: the window's answer does not wait for a peer to be built.
    bool sent = false;
    if (admission) sent = co_await accept_if_admitted(*manager, viewer_id, *admission);
    if (sent) start_screen_offer(manager, viewer_id);
    co_return Status{};
  }
  std::string why = reason.empty() ? std::string("user_denied") : reason;
  send_reject(manager->signal_tx, viewer_id, why);
  publish_agent_status(*manager);
  co_return Status{};
}

boost::asio::awaitable<void> consent_timeout_task(std::shared_ptr<SessionManager> manager, std::string viewer_id) {
  co_await clock_of(*manager).sleep(kConsentTimeout);
  bool same = false;
  {
    auto pending = co_await manager->pending_consent.lock();
    same = pending->has_value() && (*pending)->viewer_id == viewer_id;
  }
  if (!same) co_return;
  const std::string reason = "timeout";
  (void)co_await answer_consent(manager, viewer_id, false, reason);
}

boost::asio::awaitable<void> viewer_hung_up(const std::shared_ptr<SessionManager>& manager,
                                            const std::string& viewer_id) {
  bool dropped = false;
  {
    auto pending = co_await manager->pending_consent.lock();
    if (pending->has_value() && (*pending)->viewer_id == viewer_id) {
      pending->reset();
      dropped = true;
    }
  }
  if (dropped) {
    log::info(kTarget, "onay isteği kapandı: {} (izleyici ayrıldı)", log::outside(viewer_id));
    Json closed = {{"viewerId", viewer_id}};
    emit_json(manager->app, "consent-closed", closed);
  }
  co_await end_viewer_session(*manager, viewer_id, false);
}

// ---- session start ----------------------------------------------------------------------

boost::asio::awaitable<Status> offer_screens(const std::shared_ptr<SessionManager>& manager,
                                             const std::string& viewer_id) {
  auto screens = co_await list_screens_of(*manager);
  if (!screens) co_return make_error(screens.error());
  if (screens->empty()) co_return make_error("ekran yok");
  if (screens->size() == 1) {
    const ScreenInfo& only = screens->front();
    co_return co_await start_viewer_session(manager, viewer_id, only);
  }
  // A viewer that left while its screens were listed gets no offer to keep.
  const std::optional<std::uint64_t> admission = co_await admission_of(*manager, viewer_id);
  if (!admission) co_return Status{};
  const bool kept = co_await keep_screen_offer(*manager, viewer_id, *admission, *screens);
  if (!kept) co_return Status{};
  Json data = screens_signal_data(*screens);
  send_signal_to_viewer(manager->signal_tx, viewer_id, data);
  co_return Status{};
}

namespace {

// The failure road of one session; see handle_peer_failure.
boost::asio::awaitable<void> end_failed_session(std::shared_ptr<SessionManager> manager, std::string viewer_id,
                                                bool escalate, ExpectedSession expected);

// The closures handed to the session, built outside the coroutine frame. They name the
// session through `ticket`, which the start fills in.
ViewerSessionRequest session_request(const std::shared_ptr<SessionManager>& manager,
                                     const std::shared_ptr<CandidateGate>& gate,
                                     const std::shared_ptr<SessionTicket>& ticket, const std::string& viewer_id,
                                     bool relay_only) {
  ViewerSessionRequest request;
  request.app = manager->app;
  request.viewer_id = viewer_id;
  request.forward_candidate = [gate](Json candidate) { gate->forward(std::move(candidate)); };
  std::weak_ptr<SessionManager> weak = manager;
  auto ending = [weak, tx = manager->signal_tx, viewer_id, ticket, executor = executor_of(*manager)](bool escalate) {
    auto state = std::make_shared<PeerEnding>(PeerEnding{weak, tx, viewer_id, ticket, escalate});
    spawn_task(executor, "peer-failure", handle_peer_failure(std::move(state)));
  };
  request.on_peer_failure = [ending, relay_only] { ending(!relay_only); };
  request.on_peer_closed = [ending, viewer_id] {
    log::info(kTarget, "izleyici bağlantıyı kapattı: {}", log::outside(viewer_id));
    ending(false);
  };
  // Not a network failure: no escalation to relay. A new pipeline would end the same way
  // (the track's codec is fixed, a broken write is a broken transport), so the session ends.
  request.on_media_ended = [ending] { ending(false); };
  request.relay_only = relay_only;
  return request;
}

// What the registration of a started session found.
struct Registration {
  bool registered = false;
  SessionHandle replaced;  // an older session of the viewer, to be closed
};

// The check and the insert are one step under the map's write lock, which every end takes
// after it has ended the admission: either the end finds the session, or the start finds
// the admission gone. The name and the count go with the entry for the same reason.
boost::asio::awaitable<Registration> register_session(SessionManager& m, const std::string& viewer_id,
                                                      std::uint64_t admission, const SessionHandle& handle) {
  Registration out;
  auto sessions = co_await m.sessions.write();
  {
    auto admissions = co_await m.admissions.read();
    auto it = admissions->live.find(viewer_id);
    if (it == admissions->live.end() || it->second != admission) co_return out;
  }
  out.registered = true;
  if (auto it = sessions->find(viewer_id); it != sessions->end()) {
    out.replaced = std::exchange(it->second, handle);
  } else {
    sessions->emplace(viewer_id, handle);
  }
  {
    auto names = co_await m.operator_names.write();
    names->try_emplace(viewer_id, kDefaultOperatorName);
  }
  if (!out.replaced) {
    auto count = co_await m.session_count.write();
    *count += 1;
  }
  co_return out;
}

// Gives up a viewer's silent session: the offer went out, no answer came.
boost::asio::awaitable<void> answer_deadline_task(std::weak_ptr<SessionManager> weak,
                                                  std::weak_ptr<AsyncMutex<WebRtcSession>> weak_handle,
                                                  std::shared_ptr<const ViewerBackend> backend, std::string viewer_id,
                                                  std::uint64_t admission) {
  Clock& clock = backend && backend->clock ? *backend->clock : real_clock();
  co_await clock.sleep(kAnswerTimeout);
  auto manager = weak.lock();
  SessionHandle handle = weak_handle.lock();
  if (!manager || !handle) co_return;
  {
    auto sessions = co_await manager->sessions.read();
    auto it = sessions->find(viewer_id);
    if (it == sessions->end() || it->second != handle) co_return;
  }
  {
    auto session = co_await handle->lock();
    if (session->answered()) co_return;
  }
  log::warn(kTarget, "SDP yanıtı {} sn içinde gelmedi: {} — oturum sonlandırılıyor", kAnswerTimeout.count(),
            log::outside(viewer_id));
  auto ending = end_failed_session(manager, viewer_id, false, ExpectedSession{handle, admission});
  co_await std::move(ending);
}

}  // namespace

bool escalation_active(const std::optional<Clock::SteadyTime>& until, Clock::SteadyTime now) {
  return until.has_value() && now < *until;
}

boost::asio::awaitable<Status> start_viewer_session(const std::shared_ptr<SessionManager>& manager,
                                                    const std::string& viewer_id, const ScreenInfo& screen) {
  SessionManager& m = *manager;
  const std::optional<std::uint64_t> admission = co_await admission_of(m, viewer_id);
  if (!admission) {
    log::info(kTarget, "oturum başlatılmadı: {} (kabul sona erdi)", log::outside(viewer_id));
    co_return Status{};
  }
  std::vector<IceServer> servers;
  std::optional<std::string> policy;
  if (m.context && m.context->ice_config) {
    auto ice = co_await m.context->ice_config->read();
    servers = usable_ice_servers(ice->servers);
    policy = ice->transport_policy;
  }
  const bool server_relay = policy.has_value() && *policy == "relay";
  bool escalated = false;
  {
    auto until = co_await m.relay_escalation_until.read();
    escalated = escalation_active(*until, clock_of(m).steady_now());
  }
  // The escalation moves sessions onto TURN; with no TURN server to move to, relay-only ICE
  // could never connect, so the session tries the way it has.
  if (escalated && !server_relay && !webrtc::offers_turn(servers)) {
    log::warn(kTarget, "TURN yükseltmesi uygulanmadı: ICE yapılandırmasında TURN sunucusu yok");
    escalated = false;
  }
  const bool relay_only = server_relay || escalated;
  log::info(kTarget, "WebRTC başlıyor: {} ice_servers={} policy={} relay_only={} (sunucu={} yükseltme={})",
            log::outside(viewer_id), servers.size(), log::outside(policy.value_or("absent")), relay_only, server_relay,
            escalated);

  if (!m.backend || !m.backend->start_session) co_return make_error("WebRTC oturumu bu sürümde yok");

  auto gate = std::make_shared<CandidateGate>();
  gate->tx = m.signal_tx;
  gate->viewer_id = viewer_id;
  auto ticket = std::make_shared<SessionTicket>();
  ViewerSessionRequest request = session_request(manager, gate, ticket, viewer_id, relay_only);
  request.ice_servers = std::move(servers);
  request.screen = screen;
  request.relay_only = relay_only;

  auto starting = m.backend->start_session(std::move(request));
  Result<StartedViewerSession> started = co_await std::move(starting);
  if (!started) co_return make_error(started.error());

  // In place before the offer goes out, so the viewer's answer finds it.
  auto handle = std::make_shared<AsyncMutex<WebRtcSession>>(std::move(started->session));
  {
    std::lock_guard lk(ticket->mu);
    ticket->handle = handle;
    ticket->admission = *admission;
  }
  const Registration registration = co_await register_session(m, viewer_id, *admission, handle);
  if (!registration.registered) {
    // The viewer left while its session was being built: nobody is there to hang up on.
    log::info(kTarget, "oturum başlatıldı ama kabul sona ermiş: {} — kapatılıyor", log::outside(viewer_id));
    co_await close_session(handle);
    co_return Status{};
  }
  // An older session of this viewer is closed, not just dropped: its peer connection and
  // threads would otherwise run on unseen.
  if (registration.replaced) co_await close_session(registration.replaced);

  const capture::StreamSize stream = capture::stream_size_for(screen.width, screen.height);
  Json offer_data = Json::object();
  offer_data["sdp"] = std::move(started->offer);
  offer_data["stream"] = {{"width", stream.width}, {"height", stream.height}};
  send_signal_to_viewer(m.signal_tx, viewer_id, offer_data);
  gate->release();
  log::info(kTarget, "WebRTC offer gönderildi: {} ekran={}", log::outside(viewer_id), screen.id);
  spawn_task(executor_of(m), "answer-deadline",
             answer_deadline_task(manager, std::weak_ptr<AsyncMutex<WebRtcSession>>(handle), m.backend, viewer_id,
                                  *admission));

  publish_agent_status(m);

  std::string detail = collect_status_sessions(m.operator_names, m.pending_consent).detail;
  std::string operator_name = kDefaultOperatorName;
  if (auto names = m.operator_names.try_read()) {
    auto it = (*names)->find(viewer_id);
    if (it != (*names)->end()) operator_name = it->second;
  }
  Json started_event = {
      {"viewerId", viewer_id}, {"screenId", screen.id}, {"operatorName", operator_name}, {"detail", detail}};
  emit_json(m.app, "session-started", started_event);

  auto again = co_await list_screens_of(m);
  // A viewer that ended while the screens were listed again gets no list to keep.
  bool offered_again = false;
  if (again && again->size() >= 2) offered_again = co_await keep_screen_offer(m, viewer_id, *admission, *again);
  if (offered_again) {
    Json data = screens_signal_data(*again);
    send_signal_to_viewer(m.signal_tx, viewer_id, data);
  }
  co_return Status{};
}

// ---- ending -----------------------------------------------------------------------------

void set_stream_window_reset(void (*reset)()) { g_window_reset.store(reset); }

void reset_stream_measurements() {
  stream_settings.measured_fps.set(0);
  stream_settings.measured_bitrate_kbps.set(0);
  if (auto* reset = g_window_reset.load()) reset();
}

boost::asio::awaitable<void> end_viewer_session(SessionManager& manager, const std::string& viewer_id, bool hangup) {
  if (hangup) send_hangup(manager.signal_tx, viewer_id);
  (void)co_await end_viewer(manager, viewer_id, EndRoad::Ended);
}

boost::asio::awaitable<void> end_all_sessions(SessionManager& manager, bool hangup) {
  std::vector<std::string> ids;
  {
    auto sessions = co_await manager.sessions.read();
    for (const auto& entry : *sessions) ids.push_back(entry.first);  // coroutine rule 3
  }
  for (const auto& id : ids) co_await end_viewer_session(manager, id, hangup);
  reset_stream_measurements();
}

// ---- viewer signals ---------------------------------------------------------------------

namespace {

SessionHandle find_session(const SessionMap& sessions, const std::string& viewer_id) {
  auto it = sessions.find(viewer_id);
  return it == sessions.end() ? nullptr : it->second;
}

// The viewer's description: {"type"?, "sdp"}, the type "answer" when it is left out.
boost::asio::awaitable<Status> apply_viewer_sdp(ViewerPeer& peer, const Json& value) {
  std::string type = "answer";
  if (value.is_object()) {
    if (auto t = value.find("type"); t != value.end() && t->is_string()) type = t->get<std::string>();
  }
  if (!value.is_object()) co_return make_error("sdp metni yok");
  auto text = value.find("sdp");
  if (text == value.end() || !text->is_string()) co_return make_error("sdp metni yok");
  const std::string sdp = text->get<std::string>();
  co_return co_await peer.apply_remote_description(type, sdp);
}

std::optional<ScreenInfo> find_screen(const std::vector<ScreenInfo>& screens, const std::string& id) {
  for (const auto& s : screens) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

struct PickedStart {
  std::shared_ptr<SessionManager> manager;
  std::string viewer_id;
  ScreenInfo screen;
};

boost::asio::awaitable<void> run_picked_start(std::shared_ptr<PickedStart> state) {
  Status started = co_await start_viewer_session(state->manager, state->viewer_id, state->screen);
  if (!started) {
    log::error(kTarget, "oturum başlatma: {}", started.error());
    co_await end_viewer_session(*state->manager, state->viewer_id, true);
  }
}

// The session on the viewer's pick starts beside the connection, as after an accept: the
// pick came as a signal, and the connection goes on while the peer is built.
void start_picked_session(const std::shared_ptr<SessionManager>& manager, const std::string& viewer_id,
                          const ScreenInfo& screen) {
  auto state = std::make_shared<PickedStart>(PickedStart{manager, viewer_id, screen});
  spawn_task(executor_of(*manager), "screen-pick-start", run_picked_start(std::move(state)));
}

}  // namespace

boost::asio::awaitable<void> handle_viewer_signal(const std::shared_ptr<SessionManager>& manager,
                                                  const std::string& viewer_id, const Json& data) {
  if (data.is_object()) {
    if (auto pick = data.find("screen"); pick != data.end() && pick->is_string()) {
      const std::string pick_id = pick->get<std::string>();
      co_await handle_screen_pick(manager, viewer_id, pick_id);
      co_return;
    }
  }
  SessionHandle handle;
  {
    auto sessions = co_await manager->sessions.read();
    handle = find_session(*sessions, viewer_id);
  }
  if (!handle) {
    log::debug(kTarget, "signal için oturum yok: {}", log::outside(viewer_id));
    co_return;
  }
  if (!data.is_object()) co_return;
  const auto sdp = data.find("sdp");
  const auto ice = data.find("ice");
  if (sdp == data.end() && ice == data.end()) co_return;

  bool end_session = false;
  {
    auto session = co_await handle->lock();
    ViewerPeer* peer = session->peer();
    if (sdp != data.end()) {
      // No temporaries beside the co_await (coroutine rule 1 in the README).
      Status applied = make_error("no remote session");
      if (peer) applied = co_await apply_viewer_sdp(*peer, *sdp);
      if (!applied) {
        log::error(kTarget, "SDP: {}", applied.error());
        end_session = true;
      } else {
        session->mark_answered();
      }
    } else if (peer) {
      Status added = co_await peer->add_remote_candidate(*ice);
      if (!added) log::warn(kTarget, "ICE: {}", added.error());
    }
  }
  if (end_session) co_await end_viewer_session(*manager, viewer_id, true);
}

boost::asio::awaitable<void> handle_screen_pick(const std::shared_ptr<SessionManager>& manager,
                                                const std::string& viewer_id, const std::string& pick_id) {
  SessionManager& m = *manager;
  std::optional<ScreenInfo> picked;
  bool offered = false;
  {
    auto offers = co_await m.screen_offers.read();
    if (auto it = offers->find(viewer_id); it != offers->end()) {
      offered = true;
      picked = find_screen(it->second, pick_id);
    }
  }
  if (!picked) {
    bool has_session = false;
    {
      auto sessions = co_await m.sessions.read();
      has_session = sessions->count(viewer_id) != 0;
    }
    if (!offered && !has_session) {
      log::debug(kTarget, "signal için oturum yok: {}", log::outside(viewer_id));
      co_return;
    }
    auto listed = co_await list_screens_of(m);
    if (listed) picked = find_screen(*listed, pick_id);
    if (!picked) {
      log::warn(kTarget, "ekran bulunamadı: {}", log::outside(pick_id));
      co_return;
    }
  }
  const ScreenInfo screen = *picked;

  // On the switch road the map stays read-locked until the reply and the event are out.
  std::optional<AsyncRwLock<SessionMap>::ReadGuard> held;
  SessionHandle handle;
  {
    auto sessions = co_await m.sessions.read();
    handle = find_session(*sessions, viewer_id);
    if (handle) held.emplace(std::move(sessions));
  }
  if (!handle) {
    start_picked_session(manager, viewer_id, screen);
    co_return;
  }
  Result<capture::StreamSize> switched = make_error("no remote session");
  {
    auto session = co_await handle->lock();
    if (ViewerPeer* peer = session->peer()) switched = co_await peer->switch_screen(screen);
  }
  if (!switched) {
    log::error(kTarget, "ekran değiştirme: {}", switched.error());
    co_return;
  }
  Json reply = Json::object();
  reply["stream"] = {{"width", switched->width}, {"height", switched->height}};
  reply["screen"] = screen.id;
  send_signal_to_viewer(m.signal_tx, viewer_id, reply);
  StatusSessions status = collect_status_sessions(m.operator_names, m.pending_consent);
  Json event = {{"viewerId", viewer_id}, {"screenId", screen.id}, {"detail", status.detail},
                {"connection", status.connection}};
  emit_json(m.app, "session-started", event);
}

// ---- peer failure -----------------------------------------------------------------------

std::uint64_t parse_escalate_minutes(const std::optional<std::string>& value) {
  if (!value) return kDefaultEscalateMinutes;
  return parse_u64(*value, LeadingPlus::Allowed).value_or(kDefaultEscalateMinutes);
}

std::uint64_t escalate_minutes_from_env() { return parse_escalate_minutes(env::text(kEscalateMinutesVar)); }

namespace {

// now + minutes, held at the clock's last instant when it would not fit.
Clock::SteadyTime escalation_deadline(Clock::SteadyTime now, std::uint64_t minutes) {
  using Rep = Clock::Duration::rep;
  const auto per_minute = std::chrono::duration_cast<Clock::Duration>(std::chrono::minutes(1)).count();
  const Rep room = (Clock::SteadyTime::max() - now).count();
  if (minutes > static_cast<std::uint64_t>(room / per_minute)) return Clock::SteadyTime::max();
  return now + Clock::Duration(static_cast<Rep>(minutes) * per_minute);
}

}  // namespace

namespace {

// A viewer that has another session by now, or a start under way on a later admission,
// keeps it: the hangup of an old session's failure would end that one at the viewer.
boost::asio::awaitable<bool> viewer_moved_on(SessionManager& m, const std::string& viewer_id,
                                             std::uint64_t admission) {
  {
    auto sessions = co_await m.sessions.read();
    if (sessions->count(viewer_id) != 0) co_return true;
  }
  const std::optional<std::uint64_t> live = co_await admission_of(m, viewer_id);
  co_return live.has_value() && *live != admission;
}

boost::asio::awaitable<void> end_failed_session(std::shared_ptr<SessionManager> manager, std::string viewer_id,
                                                bool escalate, ExpectedSession expected) {
  SessionManager& m = *manager;
  if (escalate) {
    const std::uint64_t minutes = escalate_minutes_from_env();
    const auto deadline = escalation_deadline(clock_of(m).steady_now(), minutes);
    {
      auto until = co_await m.relay_escalation_until.write();
      *until = deadline;
    }
    log::warn(kTarget, "P2P bağlantı çöktü — {} dk boyunca TURN'e yükseltiliyor", minutes);
  }
  const Retired retired = co_await end_viewer(m, viewer_id, EndRoad::Failed, &expected);
  // Last, and also when another road ended the session already: the viewer is told all
  // the same, unless it has moved on to a session that this failure is not about.
  bool moved_on = retired.moved_on;
  if (!retired.found) moved_on = co_await viewer_moved_on(m, viewer_id, expected.admission);
  if (moved_on) {
    log::debug(kTarget, "eski oturumun sonu yok sayıldı: {}", log::outside(viewer_id));
    co_return;
  }
  send_hangup(m.signal_tx, viewer_id);
}

}  // namespace

boost::asio::awaitable<void> handle_peer_failure(std::shared_ptr<PeerEnding> state) {
  ExpectedSession expected;
  if (state->ticket) {
    std::lock_guard lk(state->ticket->mu);
    expected.handle = state->ticket->handle.lock();
    expected.admission = state->ticket->admission;
  }
  if (auto manager = state->manager.lock()) {
    // Built outside the co_await (coroutine rule 1 in the README).
    auto ending = end_failed_session(std::move(manager), state->viewer_id, state->escalate, std::move(expected));
    co_await std::move(ending);
    co_return;
  }
  send_hangup(state->signal_tx, state->viewer_id);
}

}  // namespace quelbrin
