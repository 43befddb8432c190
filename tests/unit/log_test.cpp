#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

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
  init_logging("agent-server");
  info(target::kSecureWorker, "bir {}", 1);
  debug(target::kSecureWorker, "DXGI hata ayrıntısı");
  warn(target::kSecureWorker, "iki");
  init_logging("agent-server");  // a second call changes nothing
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
  init_logging("agent-server");
  debug(target::kSecureWorker, "DXGI hata ayrıntısı");
  EXPECT_NE(read("agent-server.log").find("DEBUG quelbrin_agent_lib::secure_worker] DXGI"), std::string::npos);
}

TEST_F(LogFile, UnopenableFileMeansNoLogging) {
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ / "Quelbrin") << "a file where the folder should be";
  init_logging("agent");
  EXPECT_FALSE(on(Level::Error));
  error(target::kLib, "lost");  // must simply do nothing
}

TEST_F(LogFile, FatalErrorOnAWorkerThreadIsReportedAndJoined) {
  init_logging("agent");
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
  init_logging("agent");
  install_panic_hook();
  ::testing::internal::CaptureStderr();
  auto t = spawn_thread("w", [] { throw std::runtime_error("boom"); });
  auto panic = t->join();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(panic.has_value());
  EXPECT_EQ(panic->message, "boom");
  EXPECT_EQ(read("agent.log"), "");
}

TEST(MainThread, FatalErrorEndsTheProcessWith101) {
  EXPECT_EXIT(run_main_guarded([]() -> int { fatal("Failed to setup app: x"); }), ::testing::ExitedWithCode(101),
              "thread 'main' panicked at .*Failed to setup app: x");
}

}  // namespace
}  // namespace quelbrin::log
