// relaunch_elevated on its real pkexec path, with stand-ins for pkexec that answer as the
// real one does: 0 when the program ran and ended well, 126 for a dismissed prompt, 127
// for rights not granted, the program's own code otherwise.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/system.hpp"
#include "support/scratch.hpp"

namespace quelbrin::platform {
namespace {

class PkexecStandIn : public ::testing::Test {
 protected:
  // A pkexec that writes its arguments, one a line, then runs `tail`.
  std::filesystem::path make(const std::string& tail) {
    const auto path = dir / ("pkexec-" + std::to_string(++made_));
    testing::write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file().string() + "'\n" + tail + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::filesystem::path args_file() const { return dir / "args"; }
  std::string recorded() const { return testing::read_file(args_file()); }

  testing::ScratchDir dir;

 private:
  int made_ = 0;
};

TEST_F(PkexecStandIn, TheExitCodeOfPkexecDecidesTheOutcome) {
  const std::string exe = current_executable().value().string();
  struct Case {
    const char* tail;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"exit 0", nullptr},
      {"exit 126", "yönetici onayı verilmedi"},
      {"exit 127", "yönetici onayı verilmedi"},
      {"exit 3", "yönetici işlemi başarısız (çıkış kodu 3)"},
      {"kill -TERM $$", "yönetici işlemi sonlandırıldı (sinyal 15)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    auto elevation = make_pkexec_elevation(make(c.tail));
    Status st = elevation->relaunch_elevated("--install-service", true);
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), c.error);
    } else {
      EXPECT_TRUE(st) << st.error();
    }
    EXPECT_EQ(recorded(), exe + "\n--install-service\n");
  }
  EXPECT_EQ(make_pkexec_elevation(dir / "no-such-pkexec")->relaunch_elevated("", false).error(),
            "yönetici onayı verilmedi");
}

TEST_F(PkexecStandIn, TheAgentsOwnElevationWaitsForARefusal) {
  ::setenv("QUELBRIN_PKEXEC", make("exit 126").c_str(), 1);
  Status st = system_elevation().relaunch_elevated("--uninstall-service", true);
  ASSERT_FALSE(st) << "a dismissed prompt is not a started installer";
  EXPECT_EQ(st.error(), "yönetici onayı verilmedi");
  EXPECT_EQ(recorded(), current_executable().value().string() + "\n--uninstall-service\n");
}

TEST_F(PkexecStandIn, APromptNobodyAnswersEndsTheWaitAtItsBound) {
  auto elevation = make_pkexec_elevation(make("exec sleep 30 </dev/null >/dev/null 2>&1"), std::chrono::seconds(1));
  Status st = elevation->relaunch_elevated("--install-service", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "yönetici onayı 1 saniye içinde gelmedi");
}

}  // namespace
}  // namespace quelbrin::platform
