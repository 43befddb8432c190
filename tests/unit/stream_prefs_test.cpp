#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system.hpp"
#include "settings/stream_prefs.hpp"
#include "session/session_manager.hpp"
#include "support/scratch.hpp"

namespace quelbrin {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

struct Cells {
  std::uint32_t image_quality, preferred_fps, target_fps, custom_kbps, target_kbps, encoder;
  bool operator==(const Cells&) const = default;
};

Cells read_cells() {
  auto& s = stream_settings;
  return {s.image_quality.get(),       s.preferred_fps.get(),       s.target_fps.get(),
          s.custom_bitrate_kbps.get(), s.target_bitrate_kbps.get(), s.encoder_pref.get()};
}

void reset_cells() {
  auto& s = stream_settings;
  s.image_quality.set(1);
  s.target_fps.set(40);
  s.custom_bitrate_kbps.set(5000);
  s.target_bitrate_kbps.set(5000);
  s.encoder_pref.set(0);
  s.preferred_fps.set(0);
}

std::string prefs(const std::string& quality, const std::string& fps, const std::string& kbps,
                  const std::string& encoder) {
  return "{\"imageQuality\":" + quality + ",\"preferredFps\":" + fps + ",\"customBitrateKbps\":" + kbps +
         ",\"encoder\":" + encoder + "}";
}

constexpr Cells kInitial{1, 0, 40, 5000, 5000, 0};

TEST(StreamPrefs, NoFileKeepsTheInitialSnapshot) {
  ScratchDir dir;
  LogCapture logs;
  load_stream_prefs(dir.path());
  EXPECT_EQ(serialize_stream_stats(stream_stats_snapshot()),
            R"({"preferredFps":0,"autoFps":true,"targetFps":40,"measuredFps":0,"targetBitrateKbps":5000,)"
            R"("measuredBitrateKbps":0,"imageQuality":"balanced","customBitrateKbps":5000,"encoder":"auto"})");
  EXPECT_EQ(logs.take(), "");
}

TEST(StreamPrefs, LoadMapsClampsAndRoundsTheStoredValues) {
  struct Case {
    std::string file;
    Cells want;
  };
  const std::string q = "\"balanced\"", e = "\"auto\"";
  const std::vector<Case> cases = {
      {prefs(q, "1", "5000", e), {1, 30, 30, 5000, 6000, 0}},
      {prefs(q, "34", "5000", e), {1, 30, 30, 5000, 6000, 0}},
      {prefs(q, "35", "5000", e), {1, 40, 40, 5000, 6000, 0}},
      {prefs(q, "44", "5000", e), {1, 40, 40, 5000, 6000, 0}},
      {prefs(q, "45", "5000", e), {1, 50, 50, 5000, 6000, 0}},
      {prefs(q, "54", "5000", e), {1, 50, 50, 5000, 6000, 0}},
      {prefs(q, "55", "5000", e), {1, 60, 60, 5000, 6000, 0}},
      {prefs(q, "4294967295", "5000", e), {1, 60, 60, 5000, 6000, 0}},
      {prefs(q, "0", "5000", e), {1, 0, 40, 5000, 6000, 0}},
      {prefs(q, "0", "0", e), {1, 0, 40, 2500, 6000, 0}},
      {prefs(q, "0", "100000", e), {1, 0, 40, 25000, 6000, 0}},
      {prefs("\"custom\"", "0", "1000", e), {3, 0, 40, 2500, 2500, 0}},
      {prefs("\"custom\"", "0", "8000", e), {3, 0, 40, 8000, 8000, 0}},
      {prefs("\"best\"", "0", "5000", e), {0, 0, 40, 5000, 12000, 0}},
      {prefs("\"low\"", "0", "5000", e), {2, 0, 40, 5000, 3000, 0}},
      {prefs("\"BEST\"", "0", "5000", e), {1, 0, 40, 5000, 6000, 0}},
      {prefs("\"\"", "0", "5000", e), {1, 0, 40, 5000, 6000, 0}},
      {prefs("\"ultra\"", "0", "5000", e), {1, 0, 40, 5000, 6000, 0}},
      {prefs(q, "0", "5000", "\"HEVC\""), {1, 0, 40, 5000, 6000, 0}},
      {prefs(q, "0", "5000", "\"hevc\""), {1, 0, 40, 5000, 6000, 5}},
      {prefs(q, "0", "5000", "\"h265\""), {1, 0, 40, 5000, 6000, 5}},
      {prefs(q, "0", "5000", "\"vp9\""), {1, 0, 40, 5000, 6000, 3}},
      {prefs(q, "0", "5000", "\"av1\""), {1, 0, 40, 5000, 6000, 4}},
      {prefs(q, "0", "5000", "\"vp8\""), {1, 0, 40, 5000, 6000, 2}},
      {prefs(q, "0", "5000", "\"h264\""), {1, 0, 40, 5000, 6000, 1}},
      // Unknown keys are skipped, at any place.
      {R"({"extra":[1,{"x":null}],"imageQuality":"low","preferredFps":60,"customBitrateKbps":2500,"encoder":"vp8","z":1})",
       {2, 60, 60, 2500, 3000, 2}},
  };
  ScratchDir dir;
  LogCapture logs;
  for (const auto& c : cases) {
    reset_cells();
    write_file(dir / "stream-prefs.json", c.file);
    load_stream_prefs(dir.path());
    EXPECT_EQ(read_cells(), c.want) << c.file;
    std::string logged = logs.take();
    EXPECT_NE(logged.find("INFO  quelbrin_agent_lib::stream_prefs] stream prefs yüklendi: "), std::string::npos)
        << c.file << "\n"
        << logged;
    EXPECT_EQ(logged.find("WARN"), std::string::npos) << logged;
  }
}

TEST(StreamPrefs, LoadLogsTheFileValuesBeforeMapping) {
  ScratchDir dir;
  LogCapture logs;
  write_file(dir / "stream-prefs.json", prefs("\"ultra\"", "45", "100000", "\"HEVC\""));
  load_stream_prefs(dir.path());
  EXPECT_NE(logs.take().find("] stream prefs yüklendi: quality=ultra fps=45 bitrate=100000kbps encoder=HEVC\n"),
            std::string::npos);
  EXPECT_EQ(read_cells(), (Cells{1, 50, 50, 25000, 6000, 0}));
  // The load never rewrites the file.
  EXPECT_EQ(read_file(dir / "stream-prefs.json"), prefs("\"ultra\"", "45", "100000", "\"HEVC\""));
}

TEST(StreamPrefs, InvalidFilesChangeNoCellAndWarn) {
  const std::string q = "\"best\"", e = "\"vp8\"";
  const std::vector<std::string> files = {
      "not json",
      "",
      "[1,2]",
      "\"best\"",
      R"({"imageQuality":"best","preferredFps":30,"customBitrateKbps":9000})",  // encoder missing
      R"({"imageQuality":"best","imageQuality":"low","preferredFps":30,"customBitrateKbps":9000,"encoder":"vp8"})",
      prefs(q, "\"30\"", "9000", e),
      prefs(q, "-1", "9000", e),
      prefs(q, "30.5", "9000", e),
      prefs(q, "30", "4294967296", e),
      prefs(q, "30", "null", e),
      prefs("1", "30", "9000", e),
      prefs(q, "30", "9000", "true"),
      prefs(q, "30", "9000", e) + " x",
      prefs(q, "30", "9000", e) + "{}",
  };
  ScratchDir dir;
  LogCapture logs;
  for (const auto& f : files) {
    reset_cells();
    write_file(dir / "stream-prefs.json", f);
    load_stream_prefs(dir.path());
    EXPECT_EQ(read_cells(), kInitial) << f;
    std::string logged = logs.take();
    EXPECT_NE(logged.find("WARN  quelbrin_agent_lib::stream_prefs] stream-prefs okunamadı: "), std::string::npos)
        << f << "\n"
        << logged;
    EXPECT_EQ(read_file(dir / "stream-prefs.json"), f) << "an invalid file is left as it is";
  }
}

TEST(StreamPrefs, UnreadableFilesAreSilent) {
  ScratchDir dir;
  LogCapture logs;
  write_file(dir / "stream-prefs.json", "{\"imageQuality\":\"b\xff\xfe\"}");
  load_stream_prefs(dir.path());
  std::filesystem::remove(dir / "stream-prefs.json");
  std::filesystem::create_directory(dir / "stream-prefs.json");  // exists, but cannot be read as a file
  load_stream_prefs(dir.path());
  EXPECT_EQ(read_cells(), kInitial);
  EXPECT_EQ(logs.take(), "");
}

TEST(StreamPrefs, SaveWritesThePrettyLayoutByteForByte) {
  ScratchDir dir;
  auto folder = dir / "nested" / "config";  // created by the save, parents included
  load_stream_prefs(folder);
  stream_settings.image_quality.set(3);
  stream_settings.preferred_fps.set(50);
  stream_settings.custom_bitrate_kbps.set(12345);
  stream_settings.encoder_pref.set(9);  // out of range reads as auto
  save_stream_prefs();
  EXPECT_EQ(read_file(folder / "stream-prefs.json"),
            "{\n  \"imageQuality\": \"custom\",\n  \"preferredFps\": 50,\n  \"customBitrateKbps\": 12345,\n"
            "  \"encoder\": \"auto\"\n}");
  // The save left nothing else behind in the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1u);

  // What a save writes, the next start loads back.
  reset_cells();
  load_stream_prefs(folder);
  EXPECT_EQ(read_cells(), (Cells{3, 50, 50, 12345, 12345, 0}));
}

TEST(StreamPrefs, SaveSurvivesATemporaryFileLeftByACrash) {
  ScratchDir dir;
  load_stream_prefs(dir.path());
  // The first save's temporary name, as a crashed process with our id would have left it.
  write_file(dir / fmt::format(".stream-prefs.json.{}.0.tmp", platform::process_id()), "{\n  \"imageQua");
  save_stream_prefs();
  EXPECT_EQ(read_file(dir / "stream-prefs.json"), persisted_prefs_text(1, 0, 5000, 0));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST(StreamPrefs, SaveBeforeTheLoadWritesNothing) {
  ScratchDir dir;
  ASSERT_FALSE(prefs_dir.get().has_value());
  save_stream_prefs();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_TRUE(prefs_dir.set_once(dir.path()));
  EXPECT_FALSE(prefs_dir.set_once(dir / "other")) << "prefs_dir is set only once";
  EXPECT_EQ(prefs_dir.get(), dir.path());
}

TEST(StreamPrefs, SetEncoderPrefStoresSavesAndRepliesTheCanonicalWord) {
  struct Case {
    const char* pref;
    std::uint32_t stored;
    const char* word;
  };
  ScratchDir dir;
  load_stream_prefs(dir.path());
  for (const Case& c : {Case{"hevc", 5, "h265"}, Case{"H264", 0, "auto"}, Case{"", 0, "auto"}, Case{"av1", 4, "av1"},
                        Case{"vp9", 3, "vp9"}, Case{"auto", 0, "auto"}}) {
    stream_settings.encoder_pref.set(2);
    auto reply = set_encoder_pref(Json{{"pref", c.pref}});
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, c.word);
    EXPECT_EQ(stream_settings.encoder_pref.get(), c.stored);
    EXPECT_EQ(read_file(dir / "stream-prefs.json"), persisted_prefs_text(1, 0, 5000, c.stored));
    EXPECT_NE(read_file(dir / "stream-prefs.json").find(std::string("\"encoder\": \"") + c.word + "\""),
              std::string::npos);
  }
}

TEST(StreamPrefs, SetEncoderPrefRejectsBadArgumentsWithoutChange) {
  ScratchDir dir;
  load_stream_prefs(dir.path());
  stream_settings.encoder_pref.set(2);
  for (const Json& args :
       {Json::object(), Json{{"pref", 1}}, Json{{"pref", nullptr}}, Json{{"other", "vp8"}}, Json::array()}) {
    auto reply = set_encoder_pref(args);
    EXPECT_FALSE(reply.ok()) << args.dump();
    if (!reply.ok()) {
      EXPECT_NE(reply.error().find("pref"), std::string::npos) << reply.error();
    }
  }
  EXPECT_EQ(stream_settings.encoder_pref.get(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir / "stream-prefs.json"));
}

TEST(StreamPrefs, FailedSaveWarnsAndKeepsTheCells) {
  ScratchDir dir;
  LogCapture logs;
  write_file(dir / "blocker", "a file where the folder should be");
  load_stream_prefs(dir / "blocker" / "config");
  auto reply = set_encoder_pref(Json{{"pref", "vp8"}});
  ASSERT_TRUE(reply.ok()) << "the command succeeds although the save failed";
  EXPECT_EQ(*reply, "vp8");
  EXPECT_EQ(stream_settings.encoder_pref.get(), 2u);
  EXPECT_NE(logs.take().find(
                "WARN  quelbrin_agent_lib::stream_prefs] stream-prefs yazılamadı: Not a directory (os error 20)"),
            std::string::npos);
}

TEST(StreamPrefs, ConcurrentSavesLeaveTheLastValuesWhole) {
  ScratchDir dir;
  load_stream_prefs(dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t] {
      const std::array<const char*, 3> words = {"h264", "vp8", "av1"};
      for (int i = 0; i < 10; ++i) (void)set_encoder_pref(Json{{"pref", words[static_cast<std::size_t>(t + i) % 3]}});
    });
  }
  for (auto& th : threads) th.join();
  // Every save reads the cells under the lock, so the last one wrote the final value.
  EXPECT_EQ(read_file(dir / "stream-prefs.json"), persisted_prefs_text(1, 0, 5000, stream_settings.encoder_pref.get()));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
}

TEST(StreamPrefs, CollectSessionHandlesAddsOneReferenceEach) {
  SessionMap sessions;
  auto a = std::make_shared<AsyncMutex<WebRtcSession>>(WebRtcSession("A"));
  auto b = std::make_shared<AsyncMutex<WebRtcSession>>(WebRtcSession("B"));
  sessions.emplace("B", b);
  sessions.emplace("A", a);
  auto handles = collect_session_handles(sessions);
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles[0], a);
  EXPECT_EQ(handles[1], b);
  EXPECT_EQ(a.use_count(), 3);
  EXPECT_TRUE(collect_session_handles(SessionMap{}).empty());
}

}  // namespace
}  // namespace quelbrin
