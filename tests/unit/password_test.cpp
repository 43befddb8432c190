#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "settings/password.hpp"
#include "support/scratch.hpp"
#include "util/clock.hpp"

namespace quelbrin {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::string result_of(const Status& s) { return s.ok() ? "success" : s.error(); }

// A password file for `password` with a fixed salt, as the set command would write it.
std::string password_line(std::string_view password) {
  const std::array<std::uint8_t, 16> salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::array<std::uint8_t, 64> hash{};
  EXPECT_TRUE(derive_scrypt(password, salt, kPasswordScrypt, hash).ok());
  return hex(salt) + ":" + hex(hash);
}

TEST(Password, ScryptMatchesTheRfc7914Vectors) {
  struct Case {
    const char* password;
    const char* salt;
    ScryptParams params;
    const char* want;
  };
  for (const Case& c : {
           Case{"pleaseletmein", "SodiumChloride", kPasswordScrypt,
                "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
                "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887"},
           Case{"password", "NaCl", ScryptParams{1024, 8, 16},
                "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
                "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
       }) {
    std::array<std::uint8_t, 64> out{};
    std::string_view salt(c.salt);
    auto s =
        derive_scrypt(c.password, {reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()}, c.params, out);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(hex(out), c.want) << c.password;
  }
}

TEST(Password, SetWritesAFreshPrivateHashFile) {
  ScratchDir dir;
  const auto config = dir / "a" / "b";  // created with its parents
  const auto file = config / kUnattendedPasswordFile;

  auto short_one = set_unattended_password(config, Json{{"password", "abc"}});
  EXPECT_EQ(result_of(short_one), "Parola en az 4 karakter olmalı");
  EXPECT_FALSE(std::filesystem::exists(config)) << "a refused call writes nothing";

  ASSERT_TRUE(set_unattended_password(config, Json{{"password", "şğüö"}}).ok()) << "four letters, eight bytes";
  const std::string first = read_file(file);
  ASSERT_EQ(first.size(), 161u);
  EXPECT_EQ(first[32], ':');
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef:"), std::string::npos) << first;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ManualClock clock;
  EXPECT_EQ(result_of(check_unattended_password(config, "şğüö", "v1", clock)), "success");
  EXPECT_EQ(result_of(check_unattended_password(config, "şğüo", "v1", clock)), "bad_password");

  ASSERT_TRUE(set_unattended_password(config, Json{{"password", "şğüö"}}).ok());
  EXPECT_NE(read_file(file), first) << "every set draws a new salt";
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(config)) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
}

TEST(Password, SetRejectsBadArgumentsAndUnwritableFolders) {
  ScratchDir dir;
  for (const Json& args : {Json::object(), Json{{"password", 1234}}, Json{{"pass", "secret"}}}) {
    auto s = set_unattended_password(dir.path(), args);
    ASSERT_FALSE(s.ok()) << args.dump();
    EXPECT_NE(s.error().find("password"), std::string::npos) << s.error();
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  write_file(dir / "blocker", "x");
  EXPECT_EQ(result_of(set_unattended_password(dir / "blocker" / "cfg", Json{{"password", "secret"}})),
            "Not a directory (os error 20)");
}

TEST(Password, AFailedSetKeepsThePreviousFileWhole) {
  ScratchDir dir;
  ASSERT_TRUE(set_unattended_password(dir.path(), Json{{"password", "first-secret"}}).ok());
  const std::string before = read_file(dir / kUnattendedPasswordFile);
  // A disk that fills up in the middle of the write: files may not grow past 100 bytes.
  // The limit is the whole process's: it is lifted again before anything else writes (the
  // tests after this one in the same process, the test report itself).
  struct FileSizeLimit {
    rlimit before{};
    void (*previous_handler)(int) = SIG_DFL;
    bool set = false;
    explicit FileSizeLimit(rlim_t bytes) {
      if (::getrlimit(RLIMIT_FSIZE, &before) != 0) return;
      previous_handler = std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{bytes, before.rlim_max};
      set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
      if (set) ::setrlimit(RLIMIT_FSIZE, &before);
      std::signal(SIGXFSZ, previous_handler);
    }
  };
  {
    FileSizeLimit limit(100);
    ASSERT_TRUE(limit.set);
    EXPECT_EQ(result_of(set_unattended_password(dir.path(), Json{{"password", "second-secret"}})),
              "File too large (os error 27)");
  }
  EXPECT_EQ(read_file(dir / kUnattendedPasswordFile), before);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "the partial temporary file is removed";
  ManualClock clock;
  EXPECT_EQ(result_of(check_unattended_password(dir.path(), "first-secret", "v", clock)), "success");
}

TEST(Password, CheckReadsTheFileTolerantly) {
  ScratchDir dir;
  LogCapture logs;
  ManualClock clock;
  const std::string line = password_line("secret");
  const auto file = dir / kUnattendedPasswordFile;
  struct Case {
    std::string content;
    const char* want;
  };
  std::string upper = line;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {line, "success"},
      {upper, "success"},
      {line + "\r\n", "success"},
      {" \t" + line + "\n\n", "success"},
      {"\u3000" + line + "\u00a0", "success"},
      {line.substr(0, 32) + line.substr(33), "bad_password"},   // no colon
      {line.substr(0, line.size() - 2), "bad_password"},        // hash of 126 digits
      {line + "00", "bad_password"},                            // hash of 130 digits
      {line.substr(0, line.size() - 1) + "g", "bad_password"},  // not hexadecimal
      {line.substr(1), "bad_password"},                         // odd salt
      {"", "bad_password"},
      {"\xff\xfe:00", "stream did not contain valid UTF-8"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    write_file(file, cases[i].content);
    // A fresh viewer id per case keeps the lockout out of the way.
    EXPECT_EQ(result_of(check_unattended_password(dir.path(), "secret", "viewer" + std::to_string(i), clock)),
              cases[i].want)
        << i;
    std::string logged = logs.take();
    if (std::string_view(cases[i].want) != "success") {
      EXPECT_NE(logged.find("WARN  quelbrin_agent_lib::password] unattended-password"), std::string::npos)
          << i << ": " << logged;
    }
  }
  // A file that is not a regular file counts as no password.
  std::filesystem::remove(file);
  EXPECT_EQ(result_of(check_unattended_password(dir.path(), "secret", "x", clock)), "no_password");
  std::filesystem::create_directory(file);
  EXPECT_EQ(result_of(check_unattended_password(dir.path(), "secret", "y", clock)), "no_password");
}

TEST(Password, LockoutPerViewerId) {
  ScratchDir dir;
  ManualClock clock;
  write_file(dir / kUnattendedPasswordFile, password_line("secret"));
  PasswordLockout lockout;
  auto check = [&](std::string_view attempt, std::string_view viewer) {
    return result_of(check_unattended_password(dir.path(), attempt, viewer, clock, lockout));
  };

  for (int i = 0; i < 5; ++i) EXPECT_EQ(check("wrong", "A"), "bad_password") << i;
  const auto reads = unattended_password_reads();
  EXPECT_EQ(check("secret", "A"), "busy") << "locked, even with the right password";
  EXPECT_EQ(unattended_password_reads(), reads) << "a locked-out attempt never reads the file";
  EXPECT_EQ(check("secret", "B"), "success") << "another viewer id is not affected";

  clock.advance(899s);
  EXPECT_EQ(check("wrong", "A"), "busy");
  clock.advance(1s);
  EXPECT_EQ(check("wrong", "A"), "bad_password") << "checked normally once the lock ran out";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(check("wrong", "A"), "bad_password");
  EXPECT_EQ(check("wrong", "A"), "bad_password") << "fifth of the new series";
  EXPECT_EQ(check("wrong", "A"), "busy");

  // A success clears the count: five more failures are needed for a lock.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(check("wrong", "C"), "bad_password");
  EXPECT_EQ(check("secret", "C"), "success");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(check("wrong", "C"), "bad_password");
  EXPECT_EQ(check("", "C"), "bad_password") << "an empty attempt counts too";
  EXPECT_EQ(check("secret", "C"), "busy");
}

TEST(Password, NoPasswordCountsAsAFailure) {
  ScratchDir dir;
  ManualClock clock;
  PasswordLockout lockout;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(result_of(check_unattended_password(dir.path(), "x", "A", clock, lockout)), "no_password");
  }
  EXPECT_EQ(result_of(check_unattended_password(dir.path(), "x", "A", clock, lockout)), "busy");
}

TEST(Password, DeviceWideBudgetAndPruning) {
  ScratchDir dir;
  ManualClock clock;
  write_file(dir / kUnattendedPasswordFile, password_line("secret"));
  PasswordLockout lockout;
  auto check = [&](std::string_view attempt, std::string_view viewer) {
    return result_of(check_unattended_password(dir.path(), attempt, viewer, clock, lockout));
  };
  // Four failures each from five viewer ids: none is locked, the device budget is spent.
  for (int v = 0; v < 5; ++v) {
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(check("", "v" + std::to_string(v)), "bad_password");
      clock.advance(10s);
    }
  }
  EXPECT_EQ(check("secret", "fresh"), "busy") << "every id is refused while the budget is spent";
  EXPECT_EQ(lockout.tracked_viewers(), 5u);

  // The window slides: once the oldest failure is 900 s old, one attempt fits again.
  clock.advance(900s - 200s + 5s);
  EXPECT_EQ(check("secret", "fresh"), "success");
  EXPECT_EQ(check("", "fresh"), "bad_password");
  EXPECT_EQ(check("", "other"), "busy");

  // Counts lapse with the window, so the map cannot grow without end.
  clock.advance(900s);
  EXPECT_EQ(check("secret", "fresh"), "success");
  EXPECT_EQ(lockout.tracked_viewers(), 0u);
}

TEST(Password, ParallelGuessesOfOneViewerCannotPassTheLimit) {
  ScratchDir dir;
  ManualClock clock;
  write_file(dir / kUnattendedPasswordFile, password_line("secret"));
  PasswordLockout lockout;
  std::atomic<int> busy{0}, checked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      auto r = check_unattended_password(dir.path(), "guess", "A", clock, lockout);
      (!r.ok() && r.error() == "busy" ? busy : checked).fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(checked.load(), 5);
  EXPECT_EQ(busy.load(), 7);
}

}  // namespace
}  // namespace quelbrin
