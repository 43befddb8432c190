// The installer actions with the real systemd service manager against a stand-in systemctl
// and a scratch root: the unit runs a root-owned copy of the program, never the file the
// installer was started from, which its owner could replace.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/service_manager.hpp"
#include "service/service_install.hpp"
#include "support/scratch.hpp"

namespace quelbrin {
namespace {

namespace fs = std::filesystem;

struct FileFacts {
  unsigned uid = 0, gid = 0, mode = 0;
};

FileFacts facts(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_uid, st.st_gid, st.st_mode & 07777u};
}

class ServiceInstallOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service's copy is made root's: needs root";
    fs::create_directories(root / "etc/systemd/system");
    fs::create_directories(root / "run/systemd/system");
    fs::create_directories(root / "state");
    // Answers what the manager asks: a unit is loaded while its file exists, active
    // between start and stop.
    testing::write_file(root / "systemctl",
                        fmt::format("#!/bin/sh\n"
                                    "echo \"$*\" >> '{0}/calls'\n"
                                    "case \"$1 $2\" in\n"
                                    "  'show --property=LoadState')\n"
                                    "    if [ -e '{0}/etc/systemd/system/QuelbrinService.service' ]; then echo loaded;"
                                    " else echo not-found; fi ;;\n"
                                    "  'show --property=ActiveState')\n"
                                    "    if [ -e '{0}/state/running' ]; then echo active; else echo inactive; fi ;;\n"
                                    "  start*) : > '{0}/state/running' ;;\n"
                                    "  stop*) rm -f '{0}/state/running' ;;\n"
                                    "esac\n"
                                    "exit 0\n",
                                    root.path().string()));
    fs::permissions(root / "systemctl", fs::perms::owner_all);
    // The program as a desktop user leaves it: theirs, and writable by them.
    testing::write_file(source, "#!/bin/sh\necho first\n");
    ASSERT_EQ(::chown(source.c_str(), 1000, 1000), 0);
    fs::permissions(source, fs::perms::all);
    layout.systemctl = root / "systemctl";
    layout.unit_dir = root / "etc/systemd/system";
    layout.program_dir = root / "usr/local/libexec/quelbrin";
    layout.booted_marker = root / "run/systemd/system";
  }

  int run(int (*action)(const service::InstallDeps&)) {
    report.clear();
    auto manager = platform::make_systemd_service_manager(layout);
    service::InstallDeps deps{*manager, [this] { return Result<fs::path>(source); },
                              [](std::chrono::milliseconds) {}, [this](std::string_view t) { report += t; }};
    return action(deps);
  }
  fs::path copy() const { return layout.program_dir / "quelbrin-agent"; }
  std::string unit() const { return testing::read_file(layout.unit_dir / "QuelbrinService.service"); }

  testing::ScratchDir root;
  fs::path source = root / "build-quelbrin-agent";
  platform::SystemdLayout layout;
  std::string report;
};

TEST_F(ServiceInstallOnDisk, TheUnitRunsARootOwnedCopyThatInstallRefreshesAndRemovalDeletes) {
  ASSERT_EQ(run(service::install_or_update_service), 0) << report;
  const std::string exec = copy().string() + " --service";
  EXPECT_EQ(report, "Quelbrin servisi kuruldu ve başlatıldı.\n\nPathName: " + exec + "\n");
  EXPECT_EQ(platform::unit_exec_start(unit()), exec);
  EXPECT_EQ(testing::read_file(copy()), "#!/bin/sh\necho first\n");
  const FileFacts file = facts(copy());
  EXPECT_EQ(file.uid, 0u);
  EXPECT_EQ(file.gid, 0u);
  EXPECT_EQ(file.mode, 0755u);
  for (const fs::path& dir : {layout.program_dir, layout.program_dir.parent_path()}) {
    const FileFacts d = facts(dir);
    EXPECT_EQ(d.uid, 0u) << dir;
    EXPECT_EQ(d.mode, 0755u) << dir;
  }
  EXPECT_FALSE(fs::exists(copy().string() + ".new"));

  // The user changes the file they started; the service's copy stays as installed until
  // the next install, which replaces it (and clears what a broken install left behind).
  testing::write_file(source, "#!/bin/sh\necho second\n");
  EXPECT_EQ(testing::read_file(copy()), "#!/bin/sh\necho first\n");
  testing::write_file(copy().string() + ".new", "half");
  ASSERT_EQ(run(service::install_or_update_service), 0) << report;
  EXPECT_EQ(testing::read_file(copy()), "#!/bin/sh\necho second\n");
  EXPECT_EQ(facts(copy()).uid, 0u);
  EXPECT_FALSE(fs::exists(copy().string() + ".new"));
  EXPECT_EQ(platform::unit_exec_start(unit()), exec);

  ASSERT_EQ(run(service::remove_service), 0) << report;
  EXPECT_EQ(report, "Quelbrin servisi kaldırıldı.\n");
  EXPECT_FALSE(fs::exists(copy()));
  EXPECT_FALSE(fs::exists(layout.program_dir));
  EXPECT_FALSE(fs::exists(layout.unit_dir / "QuelbrinService.service"));
}

TEST_F(ServiceInstallOnDisk, AFolderOthersCouldChangeIsRefusedAndNoUnitIsWritten) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& program_dir)> setup;
    std::string refused;  // the folder the refusal names, and why
  };
  const fs::path libexec = root / "usr/local/libexec";
  const Case cases[] = {
      {"a parent anyone may write",
       [](const fs::path& dir) {
         fs::create_directories(dir.parent_path());
         fs::permissions(dir.parent_path(), fs::perms::all);
       },
       libexec.string() + " root dışındakilerce değiştirilebilir"},
      {"a parent of the user's",
       [](const fs::path& dir) {
         fs::create_directories(dir.parent_path());
         ASSERT_EQ(::chown(dir.parent_path().c_str(), 1000, 1000), 0);
       },
       libexec.string() + " root dışındakilerce değiştirilebilir"},
      {"the folder the user's",
       [](const fs::path& dir) {
         fs::create_directories(dir);
         ASSERT_EQ(::chown(dir.c_str(), 1000, 1000), 0);
       },
       (libexec / "quelbrin").string() + " root'a ait değil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root / "usr");
    c.setup(layout.program_dir);
    EXPECT_EQ(run(service::install_or_update_service), 1);
    EXPECT_EQ(report, "Servis kurulum hatası: servis programı kopyalanamadı: " + c.refused + "\n");
    EXPECT_FALSE(fs::exists(copy()));
    EXPECT_FALSE(fs::exists(layout.unit_dir / "QuelbrinService.service"));
  }

  // A folder that is a link to one of the user's is taken for what it points at.
  fs::remove_all(root / "usr");
  fs::create_directories(root / "home/desk");
  ASSERT_EQ(::chown((root / "home/desk").c_str(), 1000, 1000), 0);
  fs::create_directories(libexec);
  fs::create_directory_symlink(root / "home/desk", layout.program_dir);
  EXPECT_EQ(run(service::install_or_update_service), 1);
  EXPECT_EQ(report, "Servis kurulum hatası: servis programı kopyalanamadı: " + (root / "home/desk").string() +
                        " root'a ait değil\n");
}

}  // namespace
}  // namespace quelbrin
