#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/single_instance.hpp"
#include "support/scratch.hpp"

namespace quelbrin::platform {
namespace {

using testing::ScratchDir;

TEST(Handover, TextSplitsIntoWorkingDirectoryAndArguments) {
  EXPECT_EQ(encode_handover("/home/u", {"/usr/bin/quelbrin-agent", "--no-elevate"}),
            "/home/u|/usr/bin/quelbrin-agent|--no-elevate");
  struct Case {
    std::string text;
    std::string cwd;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"/home/u|/bin/a|--x", "/home/u", {"/bin/a", "--x"}},
      {"/home/u", "/home/u", {}},
      {"/home/u|", "/home/u", {""}},
      {"|a||b", "", {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Handover h = decode_handover(c.text);
    EXPECT_EQ(h.cwd, c.cwd);
    EXPECT_EQ(h.args, c.args);
  }
}

struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;

  std::function<void(std::string)> sink() {
    return [this](std::string t) {
      std::lock_guard lk(mu);
      texts.push_back(std::move(t));
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(5), [&] { return texts.size() >= n; });
  }
};

TEST(SingleInstance, SecondLaunchHandsItsTextToTheFirst) {
  ScratchDir dir;
  ::chmod(dir.path().c_str(), 0700);
  SingleInstanceOptions opts{dir.path().string(), 3, 10};
  Received got;
  auto first = claim_single_instance("com.example.t", "unused", got.sink(), opts);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(*first) << "the first launch keeps the guard";

  std::string big(kMaxHandoverBytes + 100, 'x');
  for (const std::string& text : {std::string("/w|/bin/agent|--a"), big}) {
    auto second = claim_single_instance("com.example.t", text, {}, opts);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_FALSE(*second) << "a later launch gets no guard";
  }
  ASSERT_TRUE(got.wait_for(2));
  EXPECT_EQ(got.texts[0], "/w|/bin/agent|--a");
  EXPECT_EQ(got.texts[1].size(), kMaxHandoverBytes) << "a long text is cut, never read without bound";

  // Once the first instance is gone, the next launch is first again.
  first->reset();
  auto again = claim_single_instance("com.example.t", "x", got.sink(), opts);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(*again);
}

TEST(SingleInstance, RefusesAFolderOthersCanWrite) {
  ScratchDir dir;
  ::chmod(dir.path().c_str(), 0777);
  auto r = claim_single_instance("com.example.t", "x", {}, {dir.path().string(), 1, 1});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("not private"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace quelbrin::platform
