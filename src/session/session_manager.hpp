#pragma once
// The session manager of one signaling connection: admission of viewers, their sessions,
// the screen offers, relay-only escalation and the status the window shows. The record is
// published in the SignalingContext's manager slot while its connection is up. Every map
// and cell has its own async lock; readers that must not wait only try them.
//
// Lock order. A lock is only ever taken while holding locks above it in this table, and
// only in the way the table shows; everything else takes one lock at a time and releases
// it before the next. Nothing long (a session's close, a session start, a screen listing,
// a file transfer) runs under `sessions` or under the manager slot of a consent answer.
//
//   1  manager slot (SignalingContext)   written by the connection at its start and its
//                                        end. Read for their whole run by the window's
//                                        ends (the tray item, the two end commands) and the
//                                        chat commands; tried and held by the stream
//                                        commands across 2 (read) and then 6. Read only to
//                                        take the manager by a consent answer and by
//                                        send-file; only tried by the status, the window's
//                                        session check and the update target.
//   2  sessions                          write: insert, replace or remove one entry. Held
//                                        for a registration across 3, 4 and 5 (one after
//                                        another), for a removal across 5. Read: copy the
//                                        handles; the screen switch holds it across 6.
//   3  admissions                        read under 2 by a registration; written under 2
//                                        by a failed session's removal (its own admission
//                                        only). Read under screen_offers by the storing of
//                                        an offer; written under pending_consent by a
//                                        consent answer, which opens the admission there.
//   4  operator_names                    write under 2 by a registration (its "Destek"),
//                                        and under pending_consent by a consent answer.
//   5  session_count                     write under 2 by a registration or a removal.
//   6  a session's mutex                 one session at a time; its close runs under it
//                                        and under nothing of the manager (removal and
//                                        replacement alike).
//   7  inside the session: media, then stream_lock or keyframe_slot (viewer/remote_session.hpp).
//
//   pending_consent and screen_offers are taken under nothing and held only across the
//   takings named above (one at a time); relay_escalation_until, the IceConfig, and
//   admissions, operator_names and session_count everywhere else are alone. Status
//   snapshots only try operator_names and pending_consent.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "capture/screen_list.hpp"
#include "core/app_handle.hpp"
#include "core/signal_sender.hpp"
#include "util/async.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "viewer/webrtc_session.hpp"
#include "webrtc/ice.hpp"

namespace quelbrin {

struct SignalingContext;

// Coroutines here that callers await take their arguments by reference, tasks that are
// spawned own theirs (coroutine rule 4 in the README).

// One live viewer session; the session itself sits behind the async mutex.
using pipeline::U32Cell;
using viewer::ViewerPeer;
using viewer::WebRtcSession;

using SessionHandle = std::shared_ptr<AsyncMutex<WebRtcSession>>;
using SessionMap = std::map<std::string, SessionHandle>;

// One added reference to every live session, in map order. The caller holds the map's
// read lock.
std::vector<SessionHandle> collect_session_handles(const SessionMap& sessions);

inline constexpr const char* kDefaultOperatorName = "Destek";
inline constexpr std::chrono::seconds kConsentTimeout{30};
// A session whose viewer sends no answer within this ends as a failed one does.
inline constexpr std::chrono::seconds kAnswerTimeout{60};
inline constexpr const char* kEscalateMinutesVar = "QUELBRIN_RELAY_ESCALATE_MIN";
inline constexpr std::uint64_t kDefaultEscalateMinutes = 5;

// A connection request that waits for the local user's answer.
struct PendingConsent {
  std::string viewer_id;
  std::string operator_name;
};

// One display as the viewer is offered it.
using capture::ScreenInfo;

using webrtc::IceServer;

// Everything a session start hands to the remote session.
struct ViewerSessionRequest {
  AppHandle app;
  std::string viewer_id;
  std::vector<IceServer> ice_servers;
  // Called from the session's own tasks, once per local candidate.
  std::function<void(Json)> forward_candidate;
  // Called each time the peer connection becomes failed.
  std::function<void()> on_peer_failure;
  // Called when the viewer closed the peer connection itself.
  std::function<void()> on_peer_closed;
  // Called when the session's media pipeline ended by itself.
  std::function<void()> on_media_ended;
  ScreenInfo screen;
  bool relay_only = false;
};

struct StartedViewerSession {
  WebRtcSession session;
  Json offer;  // {"type": "offer", "sdp": text}
};

// The manager's neighbours: screens, the remote session, the password check, the clock
// and where its own tasks run. Tests give fakes; `default_viewer_backend` the real ones
// that exist in this build.
struct ViewerBackend {
  Clock* clock = &real_clock();
  // Blocking (each screen is grabbed for its thumbnail).
  std::function<Result<std::vector<ScreenInfo>>()> list_screens;
  std::function<boost::asio::awaitable<Result<StartedViewerSession>>(ViewerSessionRequest)> start_session;
  // Where the manager's own tasks run (consent timers, answer deadlines, peer-failure
  // endings), and the sessions' media with them; without one those tasks never start.
  boost::asio::any_io_executor executor;
  // Runs blocking work off the async threads; plain call when empty.
  std::function<boost::asio::awaitable<Result<std::vector<ScreenInfo>>>()> list_screens_async;
};

// Who may have a session: every accepted viewer until its end, each admission numbered so
// that a start can tell its own admission from a later one of the same viewer.
struct Admissions {
  std::map<std::string, std::uint64_t> live;
  std::uint64_t issued = 0;
  // The connection has ended: no admission is live any more, and none is opened.
  bool closed = false;
};

struct SessionManager {
  AppHandle app;
  std::shared_ptr<SignalingContext> context;
  SignalSender signal_tx;
  // viewerId -> session
  AsyncRwLock<SessionMap> sessions;
  // viewerId -> operator name, for every accepted or running viewer
  AsyncRwLock<std::map<std::string, std::string>> operator_names;
  // viewerId -> the screens last offered to that viewer
  AsyncRwLock<std::map<std::string, std::vector<ScreenInfo>>> screen_offers;
  AsyncRwLock<std::uint64_t> session_count;
  AsyncMutex<std::optional<PendingConsent>> pending_consent;
  // While the clock is before it, new sessions use relay-only ICE. Only ever set.
  AsyncRwLock<std::optional<Clock::SteadyTime>> relay_escalation_until;
  AsyncRwLock<Admissions> admissions;
  std::shared_ptr<const ViewerBackend> backend;
};

// The neighbours of this build: the capture screen list on the blocking pool, and the
// remote session on webrtcbin streaming the real screen through the media pipeline.
std::shared_ptr<const ViewerBackend> default_viewer_backend(const AppHandle& app);

// The backend a new manager gets: one registered in the app state (tests, or a build that
// wires other neighbours), else `default_viewer_backend`.
struct ViewerBackendCell {
  std::shared_ptr<const ViewerBackend> backend;
};
std::shared_ptr<const ViewerBackend> viewer_backend_for(const AppHandle& app);

// A manager for a freshly opened connection.
std::shared_ptr<SessionManager> make_session_manager(AppHandle app, std::shared_ptr<SignalingContext> context,
                                                     SignalSender signal_tx,
                                                     std::shared_ptr<const ViewerBackend> backend);

// ---- messages ---------------------------------------------------------------------------

void send_accept(const SignalSender& tx, const std::string& viewer_id);
void send_reject(const SignalSender& tx, const std::string& viewer_id, const std::string& reason);
void send_signal_to_viewer(const SignalSender& tx, const std::string& viewer_id, const Json& data);
void send_hangup(const SignalSender& tx, const std::string& viewer_id);

Json screens_signal_data(const std::vector<ScreenInfo>& screens);
// The ICE servers of a registration, with the entries that name no URL left out.
std::vector<IceServer> usable_ice_servers(const std::vector<Json>& entries);

// ---- admission --------------------------------------------------------------------------

// Opens the viewer's admission (replacing an older one): only an admitted viewer gets a
// session, and a start whose admission has ended by the time it completes is closed. The
// admission's number; none once the connection has ended.
boost::asio::awaitable<std::optional<std::uint64_t>> admit_viewer(SessionManager& manager,
                                                                  const std::string& viewer_id);
// Ends every admission for good; the connection does this before it ends its sessions, so
// that no start still under way registers a session nobody would end.
boost::asio::awaitable<void> end_admissions(SessionManager& manager);

// Records the accepted viewer's name and opens its admission.
boost::asio::awaitable<void> remember_operator_name(SessionManager& manager, const std::string& viewer_id,
                                                    const std::string& operator_name);

// The signaling dispatcher reads the "incoming" message and admits by password or asks for
// consent; these are the steps it ends in.

// Failure texts: "bekleyen istek yok", "farklı bir istek bekleniyor".
boost::asio::awaitable<Status> answer_consent(const std::shared_ptr<SessionManager>& manager,
                                              const std::string& viewer_id, bool accepted, const std::string& reason);
boost::asio::awaitable<void> consent_timeout_task(std::shared_ptr<SessionManager> manager, std::string viewer_id);
// Starts `consent_timeout_task` as a task of its own.
void start_consent_timeout(const std::shared_ptr<SessionManager>& manager, const std::string& viewer_id);

// The server says the viewer hung up: a consent request of that viewer still waiting is
// dropped (the window closes its prompt, and a later answer finds nothing to accept),
// then the viewer is ended as `end_viewer_session` without a hangup ends it.
boost::asio::awaitable<void> viewer_hung_up(const std::shared_ptr<SessionManager>& manager,
                                            const std::string& viewer_id);

// ---- session start ----------------------------------------------------------------------

boost::asio::awaitable<Status> offer_screens(const std::shared_ptr<SessionManager>& manager,
                                             const std::string& viewer_id);
// Runs `offer_screens` for a viewer just accepted as a task of its own and returns at
// once: building the peer and probing the codec never hold up the caller (the signaling
// connection, the window's answer). A failed offer logs "ekran teklifi: {}", ends the
// viewer with a hangup and republishes the status.
void start_screen_offer(const std::shared_ptr<SessionManager>& manager, const std::string& viewer_id);
// Without a live admission nothing starts (and that is no failure: the viewer is gone).
boost::asio::awaitable<Status> start_viewer_session(const std::shared_ptr<SessionManager>& manager,
                                                    const std::string& viewer_id, const ScreenInfo& screen);
// True while the escalation deadline lies ahead of `now`.
bool escalation_active(const std::optional<Clock::SteadyTime>& until, Clock::SteadyTime now);

// ---- ending -----------------------------------------------------------------------------

boost::asio::awaitable<void> end_viewer_session(SessionManager& manager, const std::string& viewer_id, bool hangup);
boost::asio::awaitable<void> end_all_sessions(SessionManager& manager, bool hangup);

// ---- viewer signals ---------------------------------------------------------------------

// The `data` of a viewer's "signal" message: its answer, its candidates or its screen pick.
boost::asio::awaitable<void> handle_viewer_signal(const std::shared_ptr<SessionManager>& manager,
                                                  const std::string& viewer_id, const Json& data);
// A viewer's choice of screen: starts its session there (as a task of its own, so that the
// connection is not held while the peer is built), or switches its running one.
boost::asio::awaitable<void> handle_screen_pick(const std::shared_ptr<SessionManager>& manager,
                                                const std::string& viewer_id, const std::string& pick_id);

// Zeroes the measured figures and restarts the measuring window of the encode threads.
void reset_stream_measurements();
// The pipeline's measuring window registers its reset here.
void set_stream_window_reset(void (*reset)());

// ---- peer failure -----------------------------------------------------------------------

// The window length from QUELBRIN_RELAY_ESCALATE_MIN ("+"? digits, within u64), else 5.
std::uint64_t parse_escalate_minutes(const std::optional<std::string>& value);
std::uint64_t escalate_minutes_from_env();

// Which session one start built, filled in by that start once its session exists: the
// session's own failure and close handlers end that session and no later one of the
// same viewer.
struct SessionTicket {
  std::mutex mu;
  std::weak_ptr<AsyncMutex<WebRtcSession>> handle;
  std::uint64_t admission = 0;
};

// What one failure ending owns. The manager only weakly: a session must not keep its own
// manager alive. `escalate` opens the relay-only window; a failed session that ran
// relay-only, a viewer that closed its connection itself and a viewer that never answered
// say nothing against the direct path and do not.
struct PeerEnding {
  std::weak_ptr<SessionManager> manager;
  SignalSender signal_tx;
  std::string viewer_id;
  std::shared_ptr<SessionTicket> ticket;
  bool escalate = false;
};

// The ending of a session whose peer connection failed (or that the viewer closed).
boost::asio::awaitable<void> handle_peer_failure(std::shared_ptr<PeerEnding> ending);

}  // namespace quelbrin
