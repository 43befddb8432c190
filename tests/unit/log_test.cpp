#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace quelbrin::log {
namespace {

// 2025-03-01T09:15:02Z
const Clock::SystemTime kWhen = Clock::SystemTime(std::chrono::seconds(1740820502));

TEST(LogFormat, LinesAreByteExact) {
  EXPECT_EQ(format_record(kWhen, Level::Info, "quelbrin_agent_lib", "Quelbrin v0.5.2 basliyor (pid 4242)", false),
            "[2025-03-01T09:15:02Z INFO  quelbrin_agent_lib] Quelbrin v0.5.2 basliyor (pid 4242)\n");
  EXPECT_EQ(format_record(kWhen, Level::Warn, "t", "w", false), "[2025-03-01T09:15:02Z WARN  t] w\n");
  EXPECT_EQ(format_record(kWhen, Level::Error, "t", "e", false), "[2025-03-01T09:15:02Z ERROR t] e\n");
  EXPECT_EQ(format_record(kWhen, Level::Debug, "t", "d", false), "[2025-03-01T09:15:02Z DEBUG t] d\n");
  EXPECT_EQ(format_record(kWhen, Level::Trace, "t", "r", false), "[2025-03-01T09:15:02Z TRACE t] r\n");
  EXPECT_EQ(format_record(kWhen, Level::Error, "t", "first\nsecond\nthird", false),
            "[2025-03-01T09:15:02Z ERROR t] first\n    second\n    third\n");
  EXPECT_EQ(format_record(kWhen, Level::Info, "t", "x", true),
            "[2025-03-01T09:15:02Z \x1b[32mINFO \x1b[0m t] x\n");
  // A leap day and the first second of 1970.
  EXPECT_EQ(format_record(Clock::SystemTime(std::chrono::seconds(1709251199)), Level::Info, "t", "x", false),
            "[2024-02-29T23:59:59Z INFO  t] x\n");
  EXPECT_EQ(format_record(Clock::SystemTime(), Level::Info, "t", "x", false), "[1970-01-01T00:00:00Z INFO  t] x\n");
}

TEST(LogFormat, ControlCharactersAndBrokenBytesAreWrittenEscaped) {
  struct Case {
    std::string message;
    std::string written;
  };
  const Case cases[] = {
      {"renk \x1b[31mkırmızı\x1b[0m", "renk \\x1b[31mkırmızı\\x1b[0m"},
      {"zil\a ve geri\rüstüne", "zil\\x07 ve geri\\x0düstüne"},
      {"sekme\tNUL" + std::string(1, '\0') + "DEL\x7f", "sekme\\x09NUL\\x00DEL\\x7f"},
      // C1 controls as characters (U+009B is a terminal's CSI), and as lone bytes.
      {"c1 \xc2\x9b" "2J \xc2\x85", "c1 \\u009b2J \\u0085"},
      {"lone \x9b and \xff\xfe", "lone \\x9b and \\xff\\xfe"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"overlong \xc0\xaf, surrogate \xed\xa0\x80", "overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80"},
      // What stays as it is: text, U+00A0 and above, four-byte characters.
      {"Çevrimiçi — bağlantı bekleniyor \xc2\xa0 😀", "Çevrimiçi — bağlantı bekleniyor \xc2\xa0 😀"},
      {"satır\nikinci", "satır\n    ikinci"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_record(kWhen, Level::Warn, "t", c.message, false), "[2025-03-01T09:15:02Z WARN  t] " + c.written + "\n")
        << c.message;
  }
}

TEST(LogFormat, ValuesFromOutsideAreCutAndMarked) {
  struct Case {
    std::string value;
    std::string logged;
  };
  const std::string at_limit(kOutsideValueBytes, 'a');
  std::string turkish;
  while (turkish.size() < kOutsideValueBytes + 10) turkish += "ğ";
  const Case cases[] = {
      {"", ""},
      {"viewer-1", "viewer-1"},
      {at_limit, at_limit},
      {at_limit + "b", at_limit + "…[257 bayt, kesildi]"},
      {std::string(15 << 20, 'z'), std::string(kOutsideValueBytes, 'z') + "…[15728640 bayt, kesildi]"},
      // Never in the middle of a character.
      {"x" + turkish, "x" + turkish.substr(0, kOutsideValueBytes - 2) + "…[" + std::to_string(turkish.size() + 1) +
                          " bayt, kesildi]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", outside(c.value)), c.logged) << c.value.substr(0, 40);
    EXPECT_EQ(capped(c.value), c.logged);
  }
}

TEST(LogFormat, AnyMessageIsCutAtItsLimit) {
  std::string huge(kMaxMessageBytes * 3, 'm');
  std::string line = format_record(kWhen, Level::Info, "t", huge, false);
  std::string head = "[2025-03-01T09:15:02Z INFO  t] ";
  EXPECT_EQ(line, head + std::string(kMaxMessageBytes, 'm') + "…[" + std::to_string(huge.size()) + " bayt, kesildi]\n");
}

TEST(LogFilter, DirectiveTable) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool written;
  };
  const Case cases[] = {
      {"info", Level::Info, "quelbrin_agent_lib", true},
      {"info", Level::Debug, "quelbrin_agent_lib", false},
      {"info", Level::Warn, "other_crate", true},
      {"debug", Level::Debug, "quelbrin_agent_lib::secure_worker", true},
      {"warn,quelbrin_agent_lib::signaling=trace", Level::Trace, "quelbrin_agent_lib::signaling", true},
      {"warn,quelbrin_agent_lib::signaling=trace", Level::Info, "quelbrin_agent_lib::pipeline", false},
      {"quelbrin_agent_lib=debug,quelbrin_agent_lib::capture=error", Level::Warn, "quelbrin_agent_lib::capture::dxgi",
       false},
      {"quelbrin_agent_lib=debug,quelbrin_agent_lib::capture=error", Level::Debug, "quelbrin_agent_lib::encode", true},
      {"quelbrin_agent_lib=debug", Level::Error, "gstreamer", false},  // no default: other targets are off
      {"", Level::Error, "gstreamer", true},                           // an empty filter keeps errors
      {"", Level::Warn, "gstreamer", false},
      {"quelbrin_agent_lib", Level::Trace, "quelbrin_agent_lib::x", true},  // a bare target means trace
      {"off", Level::Error, "quelbrin_agent_lib", false},
      {"INFO", Level::Info, "x", true},
      {"info,x=bogus", Level::Debug, "x", false},  // bad directive skipped
  };
  for (const auto& c : cases) {
    Filter f = Filter::parse(c.filter);
    EXPECT_EQ(f.enabled(c.level, c.target), c.written)
        << c.filter << " / " << level_name(c.level) << " / " << c.target;
  }
}

TEST(LogFilter, MaxLevelPatternAndWarnings) {
  std::vector<std::string> warnings;
  Filter f = Filter::parse("warn,quelbrin_agent_lib::signaling=debug,x=loud/^parola", &warnings);
  EXPECT_EQ(f.max_level(), Level::Debug);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("loud"), std::string::npos);
  EXPECT_TRUE(f.matches("parola ret"));
  EXPECT_FALSE(f.matches("bağlandı"));
  EXPECT_EQ(Filter::parse("off").max_level(), Level::Off);
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quelbrin-log-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    ::setenv("ProgramData", dir_.c_str(), 1);
    ::unsetenv(kFilterVar);
    ::unsetenv(kStyleVar);
  }
  void TearDown() override {
    uninstall_for_tests();
    std::filesystem::remove_all(dir_);
  }
  std::string read(const char* name) {
    std::ifstream in(dir_ / "Quelbrin" / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_;
};

TEST_F(LogFile, DefaultFilterIsInfoAndLinesAppend) {
  init_logging("agent-server", platform::program_data_dir());
  info(target::kSecureWorker, "bir {}", 1);
  debug(target::kSecureWorker, "DXGI hata ayrıntısı");
  warn(target::kSecureWorker, "iki");
  init_logging("agent-server", platform::program_data_dir());  // a second call changes nothing
  error(target::kLib, "üç");
  std::string text = read("agent-server.log");
  EXPECT_NE(text.find("INFO  quelbrin_agent_lib::secure_worker] bir 1\n"), std::string::npos);
  EXPECT_EQ(text.find("DXGI"), std::string::npos);
  EXPECT_NE(text.find("WARN  quelbrin_agent_lib::secure_worker] iki\n"), std::string::npos);
  EXPECT_NE(text.find("ERROR quelbrin_agent_lib] üç\n"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST_F(LogFile, DebugFilterWritesDebugLines) {
  ::setenv(kFilterVar, "debug", 1);
  init_logging("agent-server", platform::program_data_dir());
  debug(target::kSecureWorker, "DXGI hata ayrıntısı");
  EXPECT_NE(read("agent-server.log").find("DEBUG quelbrin_agent_lib::secure_worker] DXGI"), std::string::npos);
}

TEST_F(LogFile, UnopenableFileMeansNoLogging) {
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ / "Quelbrin") << "a file where the folder should be";
  init_logging("agent", platform::program_data_dir());
  EXPECT_FALSE(on(Level::Error));
  error(target::kLib, "lost");  // must simply do nothing
}

TEST_F(LogFile, FatalErrorOnAWorkerThreadIsReportedAndJoined) {
  init_logging("agent", platform::program_data_dir());
  install_panic_hook();
  ::testing::internal::CaptureStderr();
  auto t = spawn_thread("quelbrin-input", [] { fatal("satır bir\nsatır iki"); });
  ASSERT_TRUE(t.ok());
  auto panic = t->join();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(panic.has_value());
  EXPECT_EQ(panic->thread_name, "quelbrin-input");
  EXPECT_EQ(panic->message, "satır bir\nsatır iki");

  std::string text = read("agent.log");
  std::string head = "ERROR quelbrin_agent_lib] PANIC [quelbrin-input]: panicked at ";
  auto at = text.find(head);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("log_test.cpp:", at), std::string::npos);
  EXPECT_NE(text.find(":\n    satır bir\n    satır iki\n    ", at), std::string::npos) << text;
  // The previous hook (the default report) still runs.
  EXPECT_NE(err.find("thread 'quelbrin-input' panicked at "), std::string::npos) << err;
  // The process lives on and keeps logging.
  info(target::kLib, "after");
  EXPECT_NE(read("agent.log").find("] after\n"), std::string::npos);
}

TEST_F(LogFile, FilterOffSilencesThePanicReport) {
  ::setenv(kFilterVar, "off", 1);
  init_logging("agent", platform::program_data_dir());
  install_panic_hook();
  ::testing::internal::CaptureStderr();
  auto t = spawn_thread("w", [] { throw std::runtime_error("boom"); });
  auto panic = t->join();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(panic.has_value());
  EXPECT_EQ(panic->message, "boom");
  EXPECT_EQ(read("agent.log"), "");
}

TEST_F(LogFile, TheFileIsTheUsersOwnAlsoWhenAnEarlierRunLeftItOpenToAll) {
  std::filesystem::create_directories(dir_ / "Quelbrin");
  int old = ::open((dir_ / "Quelbrin" / "agent.log").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(old, 0);
  ::fchmod(old, 0644);
  ::close(old);
  for (const char* role : {"agent-server", "agent"}) {
    init_logging(role, platform::program_data_dir());
    uninstall_for_tests();
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "Quelbrin" / (std::string(role) + ".log")).c_str(), &st), 0) << role;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << role;
  }
}

TEST_F(LogFile, AFileThatReachesItsSizeIsRotatedAndNothingIsLost) {
  std::filesystem::create_directories(dir_ / "Quelbrin");
  const auto file = dir_ / "Quelbrin" / "agent.log";
  auto open_log = [&] { return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600); };
  // Two writers on one file, as two processes of one role are.
  Logger a(open_log(), Filter::parse("info"), false, real_clock(), file, 4096);
  Logger b(open_log(), Filter::parse("info"), false, real_clock(), file, 4096);
  const std::string filler(100, 'f');
  for (int i = 0; i < 60; ++i) {
    (i % 2 ? b : a).write(Level::Info, "t", fmt::format("kayıt {:03} {}", i, filler));
  }
  std::string current = read("agent.log");
  std::string older = read("agent.log.1");
  EXPECT_LT(current.size(), 4096u + 200);
  EXPECT_GE(older.size(), 4096u);
  EXPECT_LT(older.size(), 4096u + 400);
  // The last two files hold the newest records without a gap; only the oldest went, with
  // an earlier rotation.
  std::string both = older + current;
  int first_kept = -1;
  int last_seen = -1;
  for (int i = 0; i < 60; ++i) {
    bool kept = both.find(fmt::format("kayıt {:03} ", i)) != std::string::npos;
    if (kept && first_kept < 0) first_kept = i;
    if (first_kept >= 0) {
      EXPECT_TRUE(kept) << "record " << i << " lost";
    }
    if (kept) last_seen = i;
  }
  EXPECT_GE(first_kept, 1) << "rotated more than once, so the oldest must have gone";
  EXPECT_EQ(last_seen, 59);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Quelbrin" / "agent.log.2"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFile, TheSignalSafeWriterKeepsTheLineFormatAndTheFilter) {
  init_logging("agent", platform::program_data_dir());
  write_signal_safe(Level::Error, target::kService, "YEREL COKME: kod=0xC0000005 \x1b");
  write_signal_safe(Level::Debug, target::kService, "filtered out");
  std::string text = read("agent.log");
  std::regex line(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ERROR quelbrin_agent_lib::service\] YEREL COKME: kod=0xC0000005 \\x1b\n$)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(MainThread, FatalErrorEndsTheProcessWith101) {
  EXPECT_EXIT(run_main_guarded([]() -> int { fatal("Failed to setup app: x"); }), ::testing::ExitedWithCode(101),
              "thread 'main' panicked at .*Failed to setup app: x");
}

}  // namespace
}  // namespace quelbrin::log
