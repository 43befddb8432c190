// The agent's private folders (update work folder, single-instance lock, the user's pipes,
// the tray icon) never take a predictable name in a shared temporary folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "platform/pipe.hpp"
#include "platform/single_instance.hpp"
#include "support/scratch.hpp"
#include "update/apply.hpp"
#include "update/update_deps.hpp"

namespace quelbrin::platform {
namespace {

using testing::ScratchDir;

// Puts the variables back as they were: the tests of one process share its environment.
class SavedEnv {
 public:
  SavedEnv() {
    for (const char* key : kKeys) {
      const char* v = std::getenv(key);
      saved_.emplace_back(key, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~SavedEnv() {
    for (const auto& [key, value] : saved_) {
      if (value) {
        ::setenv(key, value->c_str(), 1);
      } else {
        ::unsetenv(key);
      }
    }
  }

 private:
  static constexpr const char* kKeys[] = {"TMPDIR", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "QUELBRIN_PIPE_DIR"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(PrivateFolders, WithoutARuntimeFolderTheyLiveInTheUsersCacheWhateverTheTempFolderHolds) {
  SavedEnv env;
  ScratchDir scratch;
  const auto tmp = scratch / "tmp";
  std::filesystem::create_directories(tmp);
  // What another user leaves where the names could be guessed: the agent must not care.
  const std::string uid = std::to_string(::geteuid());
  for (const std::string name : {"quelbrin-update-", "quelbrin-", "quelbrin-icons-"}) {
    testing::write_file(tmp / (name + uid), "taken");
  }
  ::setenv("TMPDIR", tmp.c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  const auto cache = scratch / "cache";  // not there yet, as on a fresh account
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);

  auto work = update::UpdateDeps::system().work_dir();
  ASSERT_TRUE(work) << work.error();
  EXPECT_EQ(*work, cache / update::kWorkDirName);
  EXPECT_EQ(mode_of(*work), 0700u);

  auto guard = claim_single_instance("com.test.agent", "", {});
  ASSERT_TRUE(guard) << guard.error();
  EXPECT_TRUE(*guard);
  EXPECT_TRUE(std::filesystem::exists(cache / "quelbrin" / "com.test.agent-sim.lock"));
  EXPECT_EQ(mode_of(cache / "quelbrin"), 0700u);

  // Root's pipes live in /run/quelbrin; a user's next to the lock.
  if (::geteuid() != 0) {
    ::unsetenv("QUELBRIN_PIPE_DIR");
    auto server = create_pipe_server("QuelbrinTestPipe", PipeDirection::Inbound);
    ASSERT_TRUE(server) << server.error();
    EXPECT_TRUE(std::filesystem::exists(cache / "quelbrin" / "QuelbrinTestPipe"));
  }
}

TEST(PrivateFolders, TheRuntimeFolderIsUsedWhenSetAndOnlyAFolderOfOurOwnIsTaken) {
  SavedEnv env;
  ScratchDir scratch;
  ::setenv("XDG_RUNTIME_DIR", scratch.path().c_str(), 1);

  auto made = private_runtime_dir("quelbrin-icons");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, scratch / "quelbrin-icons");

  // A folder left too open is closed again; a link is refused, wherever it points.
  std::filesystem::create_directories(scratch / "open");
  ::chmod((scratch / "open").c_str(), 0777);
  ASSERT_TRUE(private_runtime_dir("open"));
  EXPECT_EQ(mode_of(scratch / "open"), 0700u);
  std::filesystem::create_directory_symlink(scratch / "open", scratch / "link");
  auto linked = private_runtime_dir("link");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().find("bu kullanıcının klasörü değil"), std::string::npos) << linked.error();
}

}  // namespace
}  // namespace quelbrin::platform
