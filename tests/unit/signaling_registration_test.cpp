#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <fstream>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "signaling/dispatcher.hpp"
#include "signaling/registration.hpp"
#include "signaling/update_triggers.hpp"
#include "support/signaling_fakes.hpp"

namespace quelbrin {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScratchDir;
using testing::SignalingRig;

class Registration : public ::testing::Test {
 protected:
  Registration() {
    ::setenv("ProgramData", program_data.path().c_str(), 1);  // no update result there
    auto [tx, rx] = make_unbounded<Json>();
    out.emplace(std::move(rx));
    manager = new_session_manager(rig.app, rig.context, std::move(tx));
  }
  Status dispatch(const std::string& text) {
    return testing::run_on(rig.rt, handle_signaling_message(text, rig.app, rig.context, manager, rig.clock));
  }
  IceConfig ice() {
    auto g = rig.context->ice_config->try_read();
    EXPECT_TRUE(g);
    return **g;
  }

  LogCapture logs{"debug"};
  ScratchDir program_data;
  SignalingRig rig;
  std::optional<UnboundedReceiver<Json>> out;
  std::shared_ptr<SessionManager> manager;
};

TEST_F(Registration, StoresIceConfigAndTellsTheWindow) {
  ASSERT_TRUE(dispatch(R"({"type":"registered","extra":true})"));
  IceConfig c = ice();
  EXPECT_TRUE(c.received);
  EXPECT_TRUE(c.servers.empty());
  EXPECT_FALSE(c.transport_policy);
  std::string logged = logs.take();
  EXPECT_NE(logged.find("kayıtlı: device=123456789 ice_servers=0 policy=None"), std::string::npos) << logged;
  auto registered = rig.shell->events_named("signaling-registered");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].payload, R"({"extra":true,"type":"registered"})");
  auto status = rig.shell->events_named("agent-status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_NE(status[0].payload.find(R"("connection":"online")"), std::string::npos);

  ASSERT_TRUE(dispatch(R"({"type":"registered","ice_servers":[5,{"username":"u"},{"urls":"turn:x"}],)"
                       R"("iceTransportPolicy":"re\"lay"})"));
  c = ice();
  ASSERT_EQ(c.servers.size(), 3u);
  EXPECT_EQ(c.servers[2], (Json{{"urls", "turn:x"}}));
  EXPECT_EQ(c.transport_policy, std::optional<std::string>("re\"lay"));
  EXPECT_NE(logs.take().find(R"(ice_servers=3 policy=Some("re\"lay"))"), std::string::npos);

  ASSERT_TRUE(dispatch(R"({"type":"registered","iceServers":null})"));
  c = ice();
  EXPECT_TRUE(c.servers.empty()) << "a later registration replaces both fields";
  EXPECT_FALSE(c.transport_policy);
}

TEST_F(Registration, UnreadableMessageEndsTheConnectionAndStoresNothing) {
  struct Case {
    const char* frame;
    const char* error;  // nullptr: only the prefix is checked
  };
  for (const Case& c : {Case{R"({"type":"registered","iceServers":[],"ice_servers":[]})",
                             "registered: duplicate field `iceServers`"},
                        Case{R"({"type":"registered","iceServers":null,"ice_servers":[]})",
                             "registered: duplicate field `iceServers`"},
                        Case{R"({"type":"registered","iceTransportPolicy":"a","ice_transport_policy":"b"})",
                             "registered: duplicate field `iceTransportPolicy`"},
                        Case{R"({"type":"registered","iceServers":"stun:x"})",
                             R"(registered: invalid type: string "stun:x", expected a sequence)"},
                        Case{R"({"type":"registered","iceTransportPolicy":1})", nullptr}}) {
    Status s = dispatch(c.frame);
    ASSERT_FALSE(s) << c.frame;
    if (c.error) {
      EXPECT_EQ(s.error(), c.error);
    } else {
      EXPECT_EQ(s.error().rfind("registered: invalid type: ", 0), 0u) << s.error();
    }
  }
  EXPECT_FALSE(ice().received);
  EXPECT_TRUE(rig.shell->events.empty());
}

TEST_F(Registration, OneReleaseCheckAtATimeLaterRegistrationsAreFoldedIn) {
  rig.updates->check_takes = 30s;
  // Widens the moment between the check's sleep ending and the check ending: a registration
  // in it is still folded in, so the test must wait for the end itself.
  rig.updates->before_check_ends = [] { std::this_thread::sleep_for(20ms); };
  // The check's task holds the gate until it has ended and opened it again.
  const long gate_owners_at_rest = rig.context->release_checks.use_count();
  auto check_ended = [&] { return rig.context->release_checks.use_count() == gate_owners_at_rest; };
  ASSERT_TRUE(dispatch(R"({"type":"registered"})"));
  ASSERT_TRUE(testing::eventually([&] { return rig.clock.sleepers() == 1; }));
  rig.clock.advance(5s);

  // The connection ends and another registers, over and over, while the check waits.
  out.reset();
  auto [tx, rx] = make_unbounded<Json>();
  manager = new_session_manager(rig.app, rig.context, std::move(tx));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(dispatch(R"({"type":"registered"})"));
  EXPECT_EQ(rig.clock.sleepers(), 1u);
  rig.clock.advance(2900ms);
  EXPECT_TRUE(rig.updates->snapshot().empty());
  rig.clock.advance(100ms);
  ASSERT_TRUE(testing::eventually([&] { return rig.updates->snapshot().size() == 1; }));
  auto calls = rig.updates->snapshot();
  EXPECT_EQ(calls[0].what, "check");
  EXPECT_EQ(calls[0].request.signaling_url, "wss://relay.test/ws");
  EXPECT_EQ(calls[0].request.own_version, "0.5.2");
  EXPECT_TRUE(calls[0].request.tls_insecure);
  ASSERT_TRUE(calls[0].request.signal_tx.send(Json::object())) << "the check reports to the newest connection";
  EXPECT_TRUE(rx.try_recv());

  // While it runs, registrations are covered by it.
  ASSERT_TRUE(testing::eventually([&] { return rig.clock.sleepers() == 1; }));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(dispatch(R"({"type":"registered"})"));
  rig.clock.advance(29s);
  EXPECT_EQ(rig.updates->snapshot().size(), 1u);
  rig.clock.advance(1s);
  ASSERT_TRUE(testing::eventually(check_ended));
  rig.clock.advance(8s);
  EXPECT_EQ(rig.updates->snapshot().size(), 1u) << "nothing was left waiting behind the check";

  // Once it has ended, the next registration starts the next check, 8 s later.
  ASSERT_TRUE(dispatch(R"({"type":"registered"})"));
  ASSERT_TRUE(testing::eventually([&] { return rig.clock.sleepers() == 1; }));
  rig.clock.advance(8s);
  ASSERT_TRUE(testing::eventually([&] { return rig.updates->snapshot().size() == 2; }));
  calls = rig.updates->snapshot();
  EXPECT_EQ(calls[1].at - calls[0].at, 46s);
}

TEST_F(Registration, ACheckDroppedBeforeItStartsLetsTheNextRegistrationCheck) {
  auto ending = std::make_unique<Runtime>(1, 1);
  ending->stop();
  AppHandle app = rig.app;
  app.runtime = ending.get();
  auto [tx, rx] = make_unbounded<Json>();
  post_register_update_check(app, *rig.context, tx, rig.clock);
  ending.reset();  // the task is dropped unrun with its runtime

  ASSERT_TRUE(dispatch(R"({"type":"registered"})"));
  ASSERT_TRUE(testing::eventually([&] { return rig.clock.sleepers() == 1; }));
  rig.clock.advance(8s);
  ASSERT_TRUE(testing::eventually([&] { return rig.updates->snapshot().size() == 1; }));
}

// The update result is read from a file on every registration; on the connection's strand
// a slow file (here a FIFO nobody writes yet) would stop the connection's reads with it.
TEST_F(Registration, TheUpdateResultIsReadOffTheConnectionsStrand) {
  const auto dir = std::filesystem::path(program_data.path()) / "Quelbrin";
  std::filesystem::create_directories(dir);
  const auto fifo = dir / update::kUpdateResultFile;
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto strand = boost::asio::make_strand(rig.rt.executor());
  auto handled = boost::asio::co_spawn(
      strand, handle_signaling_message(R"({"type":"registered"})", rig.app, rig.context, manager, rig.clock),
      boost::asio::use_future);
  auto strand_free = boost::asio::post(strand, boost::asio::use_future);
  const bool free = strand_free.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Whatever happened, the reader gets its text and the registration its end.
  {
    std::ofstream writer(fifo);
    writer << "not json";
  }
  ASSERT_EQ(handled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(handled.get());
  EXPECT_TRUE(free) << "the strand waited for the update result file";
  EXPECT_NE(logs.take().find("update-result.json okunamadı: "), std::string::npos);
}

class UpdateResult : public ::testing::Test {
 protected:
  std::vector<std::string> report(const std::string& own_version = "0.5.2") {
    auto [tx, rx] = make_unbounded<Json>();
    update::report_pending_update_result(dir.path(), "123456789", own_version, tx);
    std::vector<std::string> sent;
    while (auto v = rx.try_recv()) sent.push_back(json::compact(*v));
    return sent;
  }
  bool exists(const char* name) { return std::filesystem::exists(dir / name); }

  LogCapture logs{"debug"};
  ScratchDir dir;
};

TEST_F(UpdateResult, VerifiedUpdateReportsDone) {
  EXPECT_TRUE(report().empty());
  EXPECT_NE(logs.take().find("bekleyen güncelleme sonucu yok ("), std::string::npos);

  testing::write_file(dir / update::kUpdateFailuresFile, R"({"count":2,"version":"0.5.2"})");
  testing::write_file(dir / update::kUpdateResultFile,
                      "\xEF\xBB\xBF\xEF\xBB\xBF \r\n{\"version\":\"0.5.2\",\"ok\":true,\"error\":\"\",\"at\":\"2026\"}\n");
  EXPECT_EQ(report(), (std::vector<std::string>{
                          R"({"deviceId":"123456789","phase":"done","progress":100,"type":"update_status","version":"0.5.2"})"}));
  EXPECT_FALSE(exists(update::kUpdateResultFile));
  EXPECT_FALSE(exists(update::kUpdateFailuresFile));
  EXPECT_NE(logs.take().find("güncelleme doğrulandı: v0.5.2"), std::string::npos);
}

TEST_F(UpdateResult, FailedAppliesAreCountedPerVersion) {
  const std::string tail = " — ayrıntı: " + (dir / "update.log").string();
  testing::write_file(dir / update::kUpdateFailuresFile, R"({"count":1,"version":"0.6.0"})");
  testing::write_file(dir / update::kUpdateResultFile, R"({"version":"0.6.0","ok":false,"error":"a | b"})");
  auto sent = report();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0])["error"], "uygulanamadı (2/3): a | b" + tail);
  EXPECT_EQ(Json::parse(sent[0])["phase"], "error");
  EXPECT_EQ(Json::parse(sent[0])["progress"], 0);
  EXPECT_EQ(testing::read_file(dir / update::kUpdateFailuresFile), R"({"count":2,"version":"0.6.0"})");
  EXPECT_NE(logs.take().find("güncelleme uygulanamadı (2/3): a | b"), std::string::npos);
  EXPECT_EQ(update::read_update_failure_count(dir.path(), "0.6.0"), 2u);
  EXPECT_EQ(update::read_update_failure_count(dir.path(), "0.6.1"), 0u);

  // The script said ok, but this is still the old version; another version restarts at 1.
  testing::write_file(dir / update::kUpdateResultFile, R"(["0.7.0",true])");
  sent = report();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0])["error"],
            "uygulanamadı (1/3): betik başarılı dedi ama sürüm hâlâ v0.5.2 (beklenen v0.7.0)" + tail);
  EXPECT_EQ(testing::read_file(dir / update::kUpdateFailuresFile), R"({"count":1,"version":"0.7.0"})");
}

TEST_F(UpdateResult, UnreadableResultIsConsumedAndWhatItHeldIsLogged) {
  struct Case {
    const char* text;
    const char* logged;
  };
  const Case cases[] = {
      {"  garbage \n", "update-result.json okunamadı: garbage\n"},
      {R"({"version":"0.5.2"})", R"(update-result.json okunamadı: {"version":"0.5.2"})"},
      {"\xEF\xBB\xBF{\"ok\":true,\"version\":1}", R"(update-result.json okunamadı: {"ok":true,"version":1})"},
  };
  for (const auto& c : cases) {
    testing::write_file(dir / update::kUpdateResultFile, c.text);
    EXPECT_TRUE(report().empty()) << c.text;
    EXPECT_FALSE(exists(update::kUpdateResultFile));
    const std::string logged = logs.take();
    EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
  }
  EXPECT_FALSE(exists(update::kUpdateFailuresFile));
}

}  // namespace
}  // namespace quelbrin
