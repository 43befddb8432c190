#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "update/result_files.hpp"
#include "update/apply.hpp"
#include "update/apply_script.hpp"
#include "update/download.hpp"
#include "support/signaling_fakes.hpp"
#include "update_fakes.hpp"

namespace quelbrin {
namespace {

using testing::FakeHttp;
using testing::UpdateRig;

constexpr const char* kUrl = "https://dl.test/agent";
constexpr const char* kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// phase:progress of every status, and phase:progress:detail of every event.
std::vector<std::string> phases(const std::vector<Json>& items, bool with_detail = false) {
  std::vector<std::string> out;
  for (const auto& j : items) {
    std::string s = j["phase"].get<std::string>() + ":" + std::to_string(j["progress"].get<int>());
    if (with_detail) s += ":" + j["detail"].get<std::string>();
    out.push_back(s);
  }
  return out;
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class Apply : public ::testing::Test {
 protected:
  void apply(UpdateOffer offer, std::string signaling_url = "wss://relay.test/ws") {
    auto deps = rig.deps();
    rig.drive(update::apply_update(deps, rig.request(std::move(signaling_url)), std::move(offer)));
  }
  std::filesystem::path download() const { return rig.work / update::kDownloadName; }

  testing::LogCapture logs{"debug"};
  UpdateRig rig;
};

TEST_F(Apply, VerifiedDownloadIsHandedToTheScriptAndTheAgentExits) {
  rig.http->route(kUrl, {200, 3, {"a", "bc"}, {}});
  apply({"0.6.0\"'\\", kUrl, " " + upper(kAbcSha) + "\n", 3, false});

  auto statuses = rig.statuses();
  EXPECT_EQ(phases(statuses), (std::vector<std::string>{"checking:0", "downloading:0", "downloading:33",
                                                         "downloading:100", "downloading:100", "verifying:100",
                                                         "installing:100", "applying:100"}));
  for (const auto& s : statuses) {
    EXPECT_EQ(s["type"], "update_status");
    EXPECT_EQ(s["deviceId"], "123456789");
    EXPECT_EQ(s["version"], "0.6.0\"'\\") << "the server sees the version as offered";
    EXPECT_FALSE(s.contains("error"));
  }
  EXPECT_EQ(phases(rig.events(), true),
            (std::vector<std::string>{"checking:0:Güncelleme hazırlanıyor…", "downloading:0:İndiriliyor…",
                                      "downloading:33:İndiriliyor… %33", "downloading:100:İndiriliyor… %100",
                                      "downloading:100:İndiriliyor… %100", "verifying:100:Doğrulanıyor…",
                                      "installing:100:Uygulanıyor — uygulama yeniden başlayacak…",
                                      "applying:100:Güncelleme uygulanıyor"}));

  EXPECT_EQ(testing::read_file(download()), "abc");
  EXPECT_EQ(mode_of(download()), 0600u);
  const auto script = rig.work / update::kApplyScriptName;
  EXPECT_EQ(testing::read_file(script), update::apply_script_text());
  EXPECT_EQ(mode_of(script), 0700u);
  EXPECT_EQ(rig.launched(), (std::vector<std::vector<std::string>>{
                                {"/bin/sh", script.string(), "1234", download().string(), rig.exe.string(), "0.6.0",
                                 rig.program_data.string(), " " + upper(kAbcSha) + "\n", "15"}}));
  EXPECT_EQ(rig.shell->exit_codes, std::vector<int>{0});
  EXPECT_FALSE(update::update_in_progress());

  auto requests = rig.http->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].user_agent, "Quelbrin-Agent/0.3");
  EXPECT_EQ(requests[0].time_limit, std::chrono::seconds(600));
}

TEST_F(Apply, GatesDecideByVersionFailuresAndForce) {
  struct Case {
    const char* version;
    bool force;
    int failures;  // of that version in update-failures.json
    bool applies;
    const char* refusal;  // the status error when refused with one
  };
  const Case cases[] = {
      {"0.5.2", false, 0, false, nullptr},
      {"0.5.1", false, 0, false, nullptr},
      {"0.5.2", true, 0, true, nullptr},
      {"0.6.0", false, 2, true, nullptr},
      {"0.6.0", false, 3, false, "3 başarısız denemeden sonra durduruldu — "},
      {"0.6.0", true, 4, true, nullptr},
  };
  rig.http->route(kUrl, {200, std::nullopt, {"abc"}, {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.force ? " forced" : "") + " failures " + std::to_string(c.failures));
    testing::write_file(rig.program_data / update::kUpdateFailuresFile,
                        fmt::format(R"({{"count":{},"version":"{}"}})", c.failures, c.version));
    const std::size_t launched_before = rig.launched().size();
    apply({c.version, kUrl, kAbcSha, std::nullopt, c.force});
    auto statuses = rig.statuses();
    EXPECT_EQ(rig.launched().size(), launched_before + (c.applies ? 1 : 0));
    if (c.applies) {
      ASSERT_FALSE(statuses.empty());
      EXPECT_EQ(statuses.back()["phase"], "applying");
    } else if (c.refusal) {
      ASSERT_EQ(statuses.size(), 1u);
      EXPECT_EQ(statuses[0]["phase"], "error");
      EXPECT_EQ(statuses[0]["error"], c.refusal + (rig.program_data / "update.log").string());
      EXPECT_NE(logs.take().find("v0.6.0 3 kez uygulanamadı — atlanıyor"), std::string::npos);
    } else {
      EXPECT_TRUE(statuses.empty());
      EXPECT_NE(logs.take().find("güncelleme atlandı — zaten güncel veya eski teklif"), std::string::npos);
    }
  }
  // Refusals never reach the window; only the applies did.
  for (const auto& e : rig.events()) EXPECT_NE(e["phase"], "error");
}

TEST_F(Apply, SecondOfferWhileOneRunsIsBusy) {
  rig.http->route(kUrl, {200, 3, {"abc"}, {}});
  rig.http->hold(kUrl);
  auto deps = rig.deps();
  auto first = boost::asio::co_spawn(rig.rt.executor(),
                                     update::apply_update(deps, rig.request(), {"0.6.0", kUrl, kAbcSha, 3, false}),
                                     boost::asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return rig.http->requests().size() == 1; }));
  EXPECT_TRUE(update::update_in_progress());
  (void)rig.statuses();

  apply({"0.6.1", kUrl, kAbcSha, 3, true});
  auto busy = rig.statuses();
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0]["phase"], "error");
  EXPECT_EQ(busy[0]["error"], "busy");
  EXPECT_EQ(busy[0]["version"], "0.6.1");
  auto events = rig.events();
  EXPECT_EQ(events.back()["detail"], "Başka bir güncelleme sürüyor");
  EXPECT_TRUE(update::update_in_progress()) << "the running apply keeps the flag";

  rig.http->release();
  for (int i = 0; i < 5000 && first.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i)
    rig.clock.advance(std::chrono::milliseconds(100));
  first.get();
  EXPECT_EQ(rig.launched().size(), 1u);
  EXPECT_FALSE(update::update_in_progress());
}

TEST_F(Apply, FailuresTakeTheErrorPathAndKeepTheAgentRunning) {
  struct Case {
    const char* name;
    FakeHttp::Response response;
    std::optional<std::uint64_t> size;
    std::string expected;
    bool file_left;
  };
  const std::string wrong = std::string(64, '0');
  const Case cases[] = {
      {"not found", {404, std::nullopt, {"nope"}, {}}, std::nullopt, "İndirme HTTP 404 Not Found", false},
      {"client error", {200, std::nullopt, {}, "Timeout was reached"}, std::nullopt, "Timeout was reached", false},
      {"announced too large", {200, 600'000'000, {"abc"}, {}}, std::nullopt, "Dosya çok büyük", false},
      {"more than offered", {200, std::nullopt, {"ab", "c"}, {}}, 2, "Dosya çok büyük", true},
      {"hash mismatch", {200, 3, {"abc"}, {}}, 3, "SHA256 uyuşmuyor (beklenen " + wrong + ", alınan " + kAbcSha + ")",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove(download(), ec);
    rig.http->route(kUrl, c.response);
    apply({"0.6.0", kUrl, std::string(c.name) == "hash mismatch" ? wrong : kAbcSha, c.size, false});
    auto statuses = rig.statuses();
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(phases({statuses[0], statuses[1]}), (std::vector<std::string>{"checking:0", "downloading:0"}));
    EXPECT_EQ(statuses.back()["phase"], "error");
    EXPECT_EQ(statuses.back()["progress"], 0);
    EXPECT_EQ(statuses.back()["error"], c.expected);
    auto events = rig.events();
    EXPECT_EQ(events.back()["phase"], "error");
    EXPECT_EQ(events.back()["detail"], c.expected);
    EXPECT_NE(logs.take().find("güncelleme hatası: " + c.expected), std::string::npos);
    EXPECT_EQ(std::filesystem::exists(download()), c.file_left);
    EXPECT_FALSE(update::update_in_progress());
    rig.shell->events.clear();
  }
  EXPECT_TRUE(rig.launched().empty());
  EXPECT_TRUE(rig.shell->exit_codes.empty());
}

TEST_F(Apply, MachineFailuresAreReportedWithTheirStep) {
  rig.http->route(kUrl, {200, 3, {"abc"}, {}});
  struct Case {
    std::optional<std::string> UpdateRig::*fault;
    const char* injected;
    std::string expected;
  };
  const Case cases[] = {
      {&UpdateRig::work_error, "Permission denied (os error 13)", "Permission denied (os error 13)"},
      {&UpdateRig::exe_error, "No such file or directory", "current_exe: No such file or directory"},
      {&UpdateRig::launch_error, "No such file or directory (os error 2)",
       "güncelleme scripti başlatılamadı: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    rig.work_error = rig.exe_error = rig.launch_error = std::nullopt;
    rig.*c.fault = c.injected;
    apply({"0.6.0", kUrl, kAbcSha, 3, false});
    auto statuses = rig.statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back()["error"], c.expected);
  }
  EXPECT_TRUE(rig.shell->exit_codes.empty());
  EXPECT_FALSE(update::update_in_progress());
}

TEST_F(Apply, PlainHttpDownloadsComeOnlyFromThisMachine) {
  const std::string remote = "http://dl.test/agent";
  rig.http->route(remote, {200, 3, {"abc"}, {}});
  for (const char* signaling : {"wss://relay.test/ws", "ws://127.0.0.1:9000/ws"}) {
    SCOPED_TRACE(signaling);
    apply({"0.6.0", remote, kAbcSha, 3, false}, signaling);
    EXPECT_EQ(rig.statuses().back()["error"],
              "İndirme adresi kabul edilmedi: yalnızca https kabul edilir (düz http yalnızca bu makineye): " + remote);
  }
  EXPECT_TRUE(rig.http->requests().empty());
  EXPECT_FALSE(std::filesystem::exists(download()));
  EXPECT_TRUE(rig.launched().empty());

  const std::string local = "http://127.0.0.1:9000/agent";
  rig.http->route(local, {200, 3, {"abc"}, {}});
  apply({"0.6.0", local, kAbcSha, 3, false});
  EXPECT_EQ(rig.statuses().back()["phase"], "applying");
  EXPECT_EQ(rig.http->requests().size(), 1u);
}

TEST_F(Apply, ProgressIsThinnedToTwoPointSteps) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> length;
    std::vector<int> expected;
  };
  std::vector<int> every_second;
  for (int n = 2; n <= 100; n += 2) every_second.push_back(n);
  every_second.push_back(100);
  const Case cases[] = {
      {"offered size", 100, 5, every_second},
      {"announced length", std::nullopt, 100, every_second},
      {"size 0", 0, 100, {100}},
      {"unknown", std::nullopt, std::nullopt, {100}},
  };
  const std::vector<std::string> body(100, "x");
  std::string whole(100, 'x');
  testing::write_file(rig.scratch / "body", whole);
  const std::string sha = *update::file_sha256_hex(rig.scratch / "body");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.http->route(kUrl, {200, c.length, body, {}});
    apply({"0.5.2", kUrl, sha, c.size, true});
    std::vector<int> seen;
    for (const auto& s : rig.statuses()) {
      if (s["phase"] == "downloading" && s["progress"] != 0) seen.push_back(s["progress"].get<int>());
    }
    EXPECT_EQ(seen, c.expected);
  }
}

}  // namespace
}  // namespace quelbrin
