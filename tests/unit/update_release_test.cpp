#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/signaling_fakes.hpp"
#include "update/release.hpp"
#include "update/schedule.hpp"
#include "update/version.hpp"
#include "update_fakes.hpp"

namespace quelbrin {
namespace {

using namespace std::chrono_literals;

TEST(UpdateVersion, ComparesNumbersPositionByPosition) {
  struct Case {
    const char* offered;
    const char* own;
    bool newer;
  };
  const Case cases[] = {
      {"0.5.10", "0.5.2", true},  {"0.5.2", "0.5.10", false}, {"1.0", "1.0.0", false},    {"1.0.0", "1.0", false},
      {"0.6.0-rc1", "0.5.2", true}, {"0.5.2+7", "0.5.2", true}, {"v0.6.0", "0.5.2", true}, {"v0.5.2", "0.5.2", true},
      {"", "0.5.2", false},       {"abc", "0.0.1", false},    {"0.0.1", "", true},        {"0.0.0", "", false},
      {"99999999999999999999.1", "0.5.2", true}, {"0.5.2", "0.5.2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update::is_newer_version(c.offered, c.own), c.newer) << c.offered << " vs " << c.own;
  EXPECT_EQ(update::parse_version_numbers("0.6.0-rc1"), (std::vector<std::uint64_t>{0, 6, 0}));
  EXPECT_EQ(update::parse_version_numbers("v0.6.0"), (std::vector<std::uint64_t>{6, 0}));
  EXPECT_EQ(update::parse_version_numbers("1..2+x+18446744073709551615"),
            (std::vector<std::uint64_t>{1, 2, 18446744073709551615ull}));
}

TEST(UpdateRelease, CheckAddressFollowsTheSignalingUrl) {
  struct Case {
    const char* signaling;
    const char* address;
  };
  const Case cases[] = {
      {"wss://h.test:8443/signal/", "https://h.test:8443/signal/api/agent-releases/latest?platform=linux"},
      {"wss://h.test///", "https://h.test/api/agent-releases/latest?platform=linux"},
      {"wss://h.test/ws?next=wss://x", "https://h.test/ws?next=https://x/api/agent-releases/latest?platform=linux"},
      {"ws://127.0.0.1:9000/ws", "http://127.0.0.1:9000/ws/api/agent-releases/latest?platform=linux"},
  };
  for (const auto& c : cases) EXPECT_EQ(update::release_check_url(c.signaling), c.address);
}

TEST(UpdateRelease, LatestAnswerIsReadStrictly) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
    std::optional<std::uint64_t> size;
  };
  const Case cases[] = {
      {R"({"version":"0.6.0","url":"https://u","sha256":"ab","size":7})", nullptr, 7},
      {R"({"version":"0.6.0","url":"https://u","sha256":"ab","size":null})", nullptr, std::nullopt},
      {R"({"version":"0.6.0","url":"https://u","sha256":"ab","notes":{"x":[1]}})", nullptr, std::nullopt},
      {R"(["0.6.0","https://u","ab",9])", nullptr, 9},
      {R"(["0.6.0","https://u","ab"])", nullptr, std::nullopt},
      {R"({"version":"0.6.0","url":"https://u","sha256":"ab","size":-1})", "invalid value: integer `-1`, expected u64", {}},
      {R"({"version":"0.6.0","url":"https://u","sha256":"ab","size":1.5})", "invalid type: floating point `1.5`, expected u64", {}},
      {R"({"url":"https://u","sha256":"ab"})", "missing field `version`", {}},
      {R"({"version":6,"url":"https://u","sha256":"ab"})", "invalid type: integer `6`, expected a string", {}},
      {R"({"version":"0.6.0","url":"https://u","sha256":"ab","url":"https://v"})", "duplicate field `url`", {}},
      {R"(["0.6.0","https://u"])", "invalid length 2, expected 3 or 4 elements", {}},
      {R"("0.6.0")", "invalid type: string \"0.6.0\", expected struct Latest", {}},
  };
  for (const auto& c : cases) {
    auto r = update::parse_latest(c.text);
    if (!c.error) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->version, "0.6.0");
      EXPECT_EQ(r->url, "https://u");
      EXPECT_EQ(r->sha256, "ab");
      EXPECT_EQ(r->size, c.size) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  EXPECT_FALSE(update::parse_latest(R"({"version":"0.6.0","url":"https://u","sha256":"ab"} x)"));
}

class ReleaseCheck : public ::testing::Test {
 protected:
  static constexpr const char* kAddress = "https://relay.test/ws/api/agent-releases/latest?platform=linux";

  void check() {
    auto deps = rig.deps();
    rig.drive(update::check_for_update(deps, rig.request()));
  }

  testing::LogCapture logs{"debug"};
  testing::UpdateRig rig;
};

TEST_F(ReleaseCheck, OutcomesAreLoggedAndOnlyANewerReleaseIsApplied) {
  struct Case {
    testing::FakeHttp::Response answer;
    std::string logged;
  };
  const Case cases[] = {
      {{404, std::nullopt, {"{}"}, {}}, "DEBUG quelbrin_agent_lib::update] yayınlanmış agent sürümü yok (linux)"},
      {{500, std::nullopt, {"oops"}, {}}, "WARN  quelbrin_agent_lib::update] güncelleme kontrolü: HTTP 500 Internal Server Error"},
      {{599, std::nullopt, {}, {}}, "güncelleme kontrolü: HTTP 599 <unknown status code>"},
      {{200, std::nullopt, {}, "Could not resolve host: relay.test"}, "güncelleme kontrolü: Could not resolve host: relay.test"},
      {{200, std::nullopt, {R"({"version":"0.6.0","url":"u","sha256":"ab","size":-2})"}, {}},
       "güncelleme kontrolü: invalid value: integer `-2`, expected u64"},
      {{200, std::nullopt, {R"({"version":"0.5.2","url":"u",)", R"("sha256":"ab"})"}, {}},
       "INFO  quelbrin_agent_lib::update] güncelleme yok (local=0.5.2 remote=0.5.2 plat=linux)"},
  };
  for (const auto& c : cases) {
    rig.http->route(kAddress, c.answer);
    check();
    EXPECT_NE(logs.take().find(c.logged), std::string::npos) << c.logged;
  }
  EXPECT_TRUE(rig.statuses().empty()) << "a check reports nothing to the server";
  EXPECT_TRUE(rig.shell->events.empty());
  auto requests = rig.http->requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0].user_agent, "Quelbrin-Agent/0.3");
  EXPECT_EQ(requests[0].headers, std::vector<std::string>{});
  EXPECT_EQ(requests[0].time_limit, 30s);

  // A newer release goes on to the apply, unforced, with the answer's values.
  rig.http->route(kAddress, {200, std::nullopt, {R"({"version":"0.6.0","url":"https://dl.test/a","sha256":"00"})"}, {}});
  rig.http->route("https://dl.test/a", {200, 3, {"abc"}, {}});
  check();
  auto statuses = rig.statuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front()["phase"], "checking");
  EXPECT_EQ(statuses.back()["error"], "SHA256 uyuşmuyor (beklenen 00, alınan "
                                      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad)");
}

TEST_F(ReleaseCheck, PlainHttpToAnotherHostIsNeverAsked) {
  auto deps = rig.deps();
  rig.drive(update::check_for_update(deps, rig.request("ws://relay.test/ws")));
  EXPECT_NE(logs.take().find("WARN  quelbrin_agent_lib::update] güncelleme kontrolü: yalnızca https kabul edilir "
                             "(düz http yalnızca bu makineye): http://relay.test/ws/api/agent-releases/latest"),
            std::string::npos);
  EXPECT_TRUE(rig.http->requests().empty());

  const std::string local = "http://127.0.0.1:9000/ws/api/agent-releases/latest?platform=linux";
  rig.http->route(local, {404, std::nullopt, {"{}"}, {}});
  rig.drive(update::check_for_update(deps, rig.request("ws://127.0.0.1:9000/ws")));
  ASSERT_EQ(rig.http->requests().size(), 1u);
  EXPECT_EQ(rig.http->requests()[0].url, local);
}

TEST_F(ReleaseCheck, AnAnswerWhoseVersionIsNoPlainVersionTextIsNotApplied) {
  struct Case {
    std::string version;
    bool applied;
  };
  const Case cases[] = {
      {"1.0.0-" + std::string(58, 'a'), true},
      {"1.0.0-" + std::string(59, 'a'), false},
      {"", false},
      {"1.0 beta", false},
      {"1.0\r\nX: y", false},
      {"1.0\";x", false},
      {"1.0/../..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Json answer = {{"version", c.version}, {"url", "https://dl.test/a"}, {"sha256", "00"}};
    rig.http->route(kAddress, {200, std::nullopt, {answer.dump()}, {}});
    const std::size_t asked = rig.http->requests().size();
    check();
    const std::string logged = logs.take();
    const auto requests = rig.http->requests();
    ASSERT_EQ(requests.size(), asked + (c.applied ? 2 : 1));
    if (c.applied) {
      EXPECT_EQ(requests.back().url, "https://dl.test/a");
    } else {
      EXPECT_NE(logged.find(fmt::format("güncelleme kontrolü: geçersiz sürüm metni ({} bayt)", c.version.size())),
                std::string::npos)
          << logged;
      EXPECT_TRUE(rig.statuses().empty());
    }
    (void)rig.statuses();
  }
}

TEST(UpdateSchedule, ChecksAfter45SecondsThenEverySixHoursWhileConnected) {
  testing::SignalingRig rig;
  auto [tx, rx] = make_unbounded<Json>();
  struct Live {
    std::atomic<bool> up{false};
    std::atomic<int> asked{0};
  };
  auto live = std::make_shared<Live>();
  UpdateTargetProvider provider = std::make_shared<const std::function<std::optional<UpdateTarget>()>>(
      [live, tx = tx]() -> std::optional<UpdateTarget> {
        ++live->asked;
        if (!live->up.load()) return std::nullopt;
        return UpdateTarget{"wss://relay.test/ws", true, tx};
      });
  const auto start = rig.clock.steady_now();
  rig.rt.spawn("schedule", update::run_update_schedule(rig.clock, rig.app, "123456789", "0.5.2", provider));
  ASSERT_TRUE(testing::eventually([&] { return rig.clock.sleepers() == 1; }));

  // Not connected at 45 s: nothing until six hours later.
  rig.clock.advance(45s - 1ms);
  EXPECT_EQ(live->asked.load(), 0);
  rig.clock.advance(1ms);
  ASSERT_TRUE(testing::eventually([&] { return live->asked.load() == 1 && rig.clock.sleepers() == 1; }));
  live->up.store(true);
  rig.clock.advance(6h - 1ms);
  EXPECT_EQ(live->asked.load(), 1);
  rig.clock.advance(1ms);
  ASSERT_TRUE(testing::eventually([&] { return rig.updates->snapshot().size() == 1 && rig.clock.sleepers() == 1; }));

  live->up.store(false);
  rig.clock.advance(6h);
  ASSERT_TRUE(testing::eventually([&] { return live->asked.load() == 3 && rig.clock.sleepers() == 1; }));
  live->up.store(true);
  rig.clock.advance(6h);
  ASSERT_TRUE(testing::eventually([&] { return rig.updates->snapshot().size() == 2; }));

  auto calls = rig.updates->snapshot();
  EXPECT_EQ(calls[0].at - start, 45s + 6h);
  EXPECT_EQ(calls[1].at - start, 45s + 18h);
  EXPECT_EQ(calls[0].what, "check");
  EXPECT_EQ(calls[0].request.signaling_url, "wss://relay.test/ws");
  EXPECT_EQ(calls[0].request.device_id, "123456789");
  EXPECT_EQ(calls[0].request.own_version, "0.5.2");
  EXPECT_TRUE(calls[0].request.tls_insecure);
  EXPECT_TRUE(calls[0].request.signal_tx.same_queue(tx));
}

}  // namespace
}  // namespace quelbrin
