#include "app/crash_filter.hpp"

#include <fenv.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "core/entry_points.hpp"
#include "platform/paths.hpp"
#include "support/scratch.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace quelbrin {
namespace {

TEST(CrashCode, SignalsMapToTheCodesAndNamesOfTheTable) {
  struct Case {
    int sig;
    int si_code;
    bool guard;
    std::uint32_t code;
    const char* name;
  };
  const Case cases[] = {
      {SIGSEGV, SEGV_MAPERR, false, 0xC0000005, "ERISIM IHLALI"},
      {SIGSEGV, SEGV_ACCERR, false, 0xC0000005, "ERISIM IHLALI"},
      {SIGBUS, BUS_ADRERR, false, 0xC0000005, "ERISIM IHLALI"},
      {SIGSEGV, SEGV_MAPERR, true, 0xC00000FD, "YIGIN TASMASI"},
      {SIGILL, ILL_ILLOPN, false, 0xC000001D, "GECERSIZ KOMUT"},
      {SIGFPE, FPE_INTDIV, false, 0xC0000094, "SIFIRA BOLME (int)"},
      {SIGFPE, FPE_FLTDIV, false, 0xC000008E, "SIFIRA BOLME (float)"},
      {SIGFPE, FPE_INTOVF, false, 0xC0000095, "?"},
      {SIGFPE, FPE_FLTOVF, false, 0xC0000091, "?"},
      {SIGFPE, FPE_FLTINV, false, 0xC0000090, "?"},
      {SIGABRT, SI_TKILL, false, 0xC0000409, "YIGIN TAMPON TASMASI"},
      // A guard hit is a stack overflow only as a segmentation fault.
      {SIGBUS, BUS_ADRERR, true, 0xC0000005, "ERISIM IHLALI"},
  };
  for (const auto& c : cases) {
    CrashCode got = crash_code(c.sig, c.si_code, c.guard);
    EXPECT_EQ(got.code, c.code) << c.sig << "/" << c.si_code;
    EXPECT_STREQ(got.name, c.name) << c.sig << "/" << c.si_code;
  }
  EXPECT_STREQ(crash_code_name(0xC0000025), "DEVAM EDILEMEZ ISTISNA");
  EXPECT_STREQ(crash_code_name(0xC0000374), "HEAP BOZULMASI");
  EXPECT_STREQ(crash_code_name(0xE06D7363), "?");
}

TEST(CrashCode, AFaultJustBelowTheStackIsTheGuard) {
  StackBounds b{0x7f0000100000, 0x7f0000900000, 4096};
  struct Case {
    std::uintptr_t address;
    bool guard;
  };
  const Case cases[] = {
      {0x7f0000100000 - 8, true},
      {0x7f0000100000 - 4096, true},
      {0x7f0000100000 - 512 * 1024, true},
      {0x7f0000100000 + 100, true},  // the main thread's low bound is where it may grow to
      {0x7f0000100000 - 4 * 1024 * 1024, false},
      {0x7f0000500000, false},
      {0, false},
      {16, false},
  };
  for (const auto& c : cases) EXPECT_EQ(on_stack_guard(c.address, b), c.guard) << std::hex << c.address;
  EXPECT_FALSE(on_stack_guard(0x7f0000100000 - 8, StackBounds{})) << "unknown bounds";
}

TEST(CrashText, LineAndTextAreByteExact) {
  char text[256];
  auto n = format_crash_text(text, sizeof text, CrashCode{0xC0000005, "ERISIM IHLALI"}, 0x55d2a1b3c4e5,
                             "/opt/quelbrin/quelbrin-agent");
  EXPECT_EQ(std::string(text, n),
            "YEREL COKME: kod=0xC0000005 (ERISIM IHLALI) adres=0x000055D2A1B3C4E5 modul=/opt/quelbrin/quelbrin-agent");
  n = format_crash_text(text, sizeof text, CrashCode{0xE06D7363, "?"}, 0x10, "");
  EXPECT_EQ(std::string(text, n), "YEREL COKME: kod=0xE06D7363 (?) adres=0x0000000000000010");

  char line[64];
  const char* t = "YEREL COKME (yakalanmamis istisna)";
  n = format_crash_line(line, sizeof line, 1740820502, t, std::strlen(t));
  EXPECT_EQ(std::string(line, n), "[epoch 1740820502] YEREL COKME (yakalanmamis istisna)\n");
  EXPECT_EQ(std::string(line, format_crash_line(line, sizeof line, -5, "x", 1)), "[epoch 0] x\n");
  // Too long for the buffer: cut, and still one whole line.
  char small[16];
  n = format_crash_line(small, sizeof small, 1, t, std::strlen(t));
  EXPECT_EQ(n, sizeof small);
  EXPECT_EQ(small[n - 1], '\n');
}

[[gnu::noinline]] void own_code() { asm volatile(""); }

TEST(CrashText, TheModuleIsTheFileThatHoldsTheAddress) {
  char path[1024];
  ASSERT_TRUE(find_module(reinterpret_cast<std::uintptr_t>(&own_code), path, sizeof path));
  EXPECT_EQ(std::filesystem::path(path), std::filesystem::read_symlink("/proc/self/exe"));
  // getpid, not a function AddressSanitizer puts its own in front of.
  ASSERT_TRUE(find_module(reinterpret_cast<std::uintptr_t>(&::getpid), path, sizeof path));
  EXPECT_NE(std::string(path).find("libc"), std::string::npos) << path;

  // Generated code, the heap and unmapped addresses lie in no file.
  void* anon = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(anon, MAP_FAILED);
  EXPECT_FALSE(find_module(reinterpret_cast<std::uintptr_t>(anon), path, sizeof path));
  ::munmap(anon, 4096);
  EXPECT_FALSE(find_module(16, path, sizeof path));
  // A path that does not fit is no module.
  EXPECT_FALSE(find_module(reinterpret_cast<std::uintptr_t>(&own_code), path, 4));
}

// The crashes themselves, each in a forked child with the filter installed.
class CrashFilter : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own handlers take these signals";
#endif
    ::setenv("ProgramData", dir_.path().c_str(), 1);
    ::setenv(log::kFilterVar, "info", 1);
  }

  // In the child: the desktop agent's start-up as far as the filter, then the crash.
  static void prepare() {
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    log::init_logging("agent", platform::program_data_dir());
    install_crash_filter();
  }

  std::string crash_log() const { return testing::read_file(dir_ / "Quelbrin" / "crash.log"); }
  std::string agent_log() const { return testing::read_file(dir_ / "Quelbrin" / "agent.log"); }

  // One crash line with `code` and `name` and the log's error line with the same text.
  void expect_reported(const std::string& code, const std::string& name, bool own_module) {
    std::string line = crash_log();
    std::smatch m;
    std::regex shape(R"(^\[epoch (\d+)\] (YEREL COKME: kod=0x)" + code + R"( \()" + std::regex_replace(name, std::regex(R"([()])"), R"(\$&)") +
                     R"(\) adres=0x[0-9A-F]{16}( modul=(\S+))?)\n$)");
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_GT(std::stoll(m[1]), 1'600'000'000);
    if (own_module) {
      EXPECT_EQ(std::filesystem::path(m[4].str()), std::filesystem::read_symlink("/proc/self/exe"));
    }
    EXPECT_NE(agent_log().find("ERROR quelbrin_agent_lib::service] " + m[2].str() + "\n"), std::string::npos)
        << agent_log();
  }

  testing::ScratchDir dir_;
};

volatile int g_zero = 0;
volatile int* volatile g_null = nullptr;

[[gnu::noinline]] void write_through_null() { *g_null = 1; }

[[gnu::noinline]] void divide_by_zero() {
  // Both sides read at run time: the compiler turns a constant divided by x into a compare.
  volatile int one = 1;
  volatile int r = one / g_zero;
  (void)r;
}

[[gnu::noinline]] int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (g_zero == 1) return frame[0];
  return recurse(depth + 1) + frame[0];
}

TEST_F(CrashFilter, AnAccessViolationInTheOwnExecutable) {
  EXPECT_EXIT((prepare(), write_through_null()), ::testing::KilledBySignal(SIGSEGV), "");
  expect_reported("C0000005", "ERISIM IHLALI", true);
}

TEST_F(CrashFilter, AnIllegalInstruction) {
  EXPECT_EXIT((prepare(), __builtin_trap()), ::testing::KilledBySignal(SIGILL), "");
  expect_reported("C000001D", "GECERSIZ KOMUT", true);
}

TEST_F(CrashFilter, AnIntegerDivisionByZero) {
  EXPECT_EXIT((prepare(), divide_by_zero()), ::testing::KilledBySignal(SIGFPE), "");
  expect_reported("C0000094", "SIFIRA BOLME (int)", true);
}

TEST_F(CrashFilter, AFloatDivisionByZero) {
  auto divide = [] {
    feenableexcept(FE_DIVBYZERO);
    volatile double zero = g_zero;
    volatile double r = 1.0 / zero;
    (void)r;
  };
  EXPECT_EXIT((prepare(), divide()), ::testing::KilledBySignal(SIGFPE), "");
  expect_reported("C000008E", "SIFIRA BOLME (float)", true);
}

TEST_F(CrashFilter, AStackOverflowOnAThreadOfTheAgent) {
  auto overflow = [] {
    auto t = spawn_thread("quelbrin-deep", [] { (void)recurse(0); }, 256 * 1024);
    if (t) t->join();
  };
  EXPECT_EXIT((prepare(), overflow()), ::testing::KilledBySignal(SIGSEGV), "");
  expect_reported("C00000FD", "YIGIN TASMASI", true);
}

TEST_F(CrashFilter, AnAbort) {
  EXPECT_EXIT((prepare(), std::abort()), ::testing::KilledBySignal(SIGABRT), "");
  expect_reported("C0000409", "YIGIN TAMPON TASMASI", false);
}

TEST_F(CrashFilter, WithoutItsFolderTheLogLineIsStillWritten) {
  auto crash = [this] {
    prepare();
    // The log file stays open where it went; crash.log has no folder to be made in.
    std::filesystem::rename(dir_ / "Quelbrin", dir_ / "elsewhere");
    write_through_null();
  };
  EXPECT_EXIT(crash(), ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Quelbrin"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere" / "crash.log"));
  EXPECT_NE(testing::read_file(dir_ / "elsewhere" / "agent.log").find("YEREL COKME: kod=0xC0000005"),
            std::string::npos);
}

}  // namespace
}  // namespace quelbrin
