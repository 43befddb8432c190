// The settings files under SIGKILL: a child process writes one file again and again through
// the agent's own code and is killed at a random moment; whatever the file holds afterwards
// must be a whole old or a whole new content, one the agent reads back, never a torn one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/setup.hpp"
#include "settings/password.hpp"
#include "settings/stream_prefs.hpp"
#include "settings/stream_settings.hpp"
#include "core/relay_records.hpp"
#include "support/scratch.hpp"
#include "util/json.hpp"

namespace quelbrin {
namespace {

namespace fs = std::filesystem;

constexpr int kKills = 60;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct KillCase {
  const char* file;
  // Runs once in the parent, before any child: the file's first content.
  std::function<void(const fs::path& dir)> seed;
  // The child's write number `round`, through the agent's code.
  std::function<void(const fs::path& dir, unsigned round)> write;
  // Empty when the file (or its absence) is a whole content, else what is wrong with it.
  std::function<std::string(const fs::path& dir, const std::optional<std::string>& text)> check;
};

// Forks a writer, lets it run past its first write and a random while more, kills it and
// checks the file; `kKills` times.
void kill_writers(const KillCase& c) {
  testing::ScratchDir dir;
  c.seed(dir.path());
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause_us(0, 4000);
  for (int kill = 0; kill < kKills; ++kill) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      for (unsigned round = 0;; ++round) {
        c.write(dir.path(), round);
        if (round == 0) (void)!::write(ready[1], "x", 1);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer ended before its first write";
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string wrong = c.check(dir.path(), read_file(dir.path() / c.file));
    ASSERT_EQ(wrong, "") << c.file << " after kill " << kill;
  }
}

TEST(SettingsFilesUnderKill, StreamPrefsAreAlwaysWhole) {
  const std::string h264 = persisted_prefs_text(1, 0, 8000, encoder_pref_from_word("h264"));
  const std::string vp8 = persisted_prefs_text(1, 0, 8000, encoder_pref_from_word("vp8"));
  kill_writers({"stream-prefs.json",
                [](const fs::path& dir) {
                  load_stream_prefs(dir);
                  stream_settings.image_quality.set(1);
                  stream_settings.custom_bitrate_kbps.set(8000);
                  stream_settings.preferred_fps.set(0);
                  ASSERT_TRUE(set_encoder_pref(Json{{"pref", "h264"}}));
                },
                [](const fs::path&, unsigned round) {
                  (void)set_encoder_pref(Json{{"pref", round % 2 ? "h264" : "vp8"}});
                },
                [&](const fs::path&, const std::optional<std::string>& text) -> std::string {
                  if (text == h264 || text == vp8) return "";
                  return "torn: " + text.value_or("<missing>");
                }});
}

TEST(SettingsFilesUnderKill, UnattendedPasswordIsAlwaysWhole) {
  const std::regex whole("[0-9a-f]{32}:[0-9a-f]{128}");
  kill_writers({"unattended-password",
                [](const fs::path& dir) { ASSERT_TRUE(set_unattended_password(dir, Json{{"password", "ilk-parola"}})); },
                [](const fs::path& dir, unsigned round) {
                  (void)set_unattended_password(dir, Json{{"password", round % 2 ? "birinci" : "ikinci-parola"}});
                },
                [&](const fs::path&, const std::optional<std::string>& text) -> std::string {
                  if (text && std::regex_match(*text, whole)) return "";
                  return "torn: " + text.value_or("<missing>");
                }});
}

TEST(SettingsFilesUnderKill, PreferredRelayIsAlwaysWhole) {
  const PreferredRelay a{"eu-1", "wss://eu-1.example.test/ws", std::nullopt, false};
  const PreferredRelay b{"us-west-long-name", "wss://us-west.relays.example.test:8443/signaling/ws", "us-west", true};
  kill_writers({kPreferredRelayFile,
                [&](const fs::path& dir) { ASSERT_TRUE(save_preferred_relay(dir, a)); },
                [&](const fs::path& dir, unsigned round) { (void)save_preferred_relay(dir, round % 2 ? a : b); },
                [&](const fs::path& dir, const std::optional<std::string>& text) -> std::string {
                  const auto loaded = load_preferred_relay(dir);
                  if (loaded == a || loaded == b) return "";
                  return "torn: " + text.value_or("<missing>");
                }});
}

// The id is written only where none is kept, so the writer takes the file away first: a
// missing file is the old state, nine digits the new one.
TEST(SettingsFilesUnderKill, DeviceIdIsMissingOrWhole) {
  const std::regex whole("[0-9]{9}");
  kill_writers({"device-id", [](const fs::path&) {},
                [](const fs::path& dir, unsigned) {
                  ::unlink((dir / "device-id").c_str());
                  (void)load_or_create_device_id(dir);
                },
                [&](const fs::path&, const std::optional<std::string>& text) -> std::string {
                  if (!text || std::regex_match(*text, whole)) return "";
                  return "torn: '" + *text + "'";
                }});
}

}  // namespace
}  // namespace quelbrin
