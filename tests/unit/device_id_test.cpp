#include <gtest/gtest.h>

#include "app/setup.hpp"
#include "support/scratch.hpp"

namespace quelbrin {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

bool is_new_id(const std::string& id) {
  if (id.size() != 9 || id[0] == '0') return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return id != "999999999";
}

TEST(DeviceId, ValidFileIsKeptUnchanged) {
  struct Case {
    std::string file;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"123456789", "123456789"},
      {" 123456789\r\n", "123456789"},
      {"000000000", "000000000"},
      {"\u3000987654321\u00a0\t", "987654321"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ScratchDir dir;
    write_file(dir / "device-id", c.file);
    auto id = load_or_create_device_id(dir.path());
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(*id, c.id);
    EXPECT_EQ(read_file(dir / "device-id"), c.file) << "a kept id never rewrites the file";
  }
}

TEST(DeviceId, WrongContentIsReplacedByANewId) {
  const std::vector<std::string> contents = {
      "",
      " \r\n",
      "12345678",
      "1234567890",
      "12345678a",
      "1234 6789",
      "\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668",
      "\uff11\uff12\uff13\uff14\uff15\uff16\uff17\uff18\uff19",
      "\xef\xbb\xbf" "123456789",
  };
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    ScratchDir dir;
    write_file(dir / "device-id", content);
    auto id = load_or_create_device_id(dir.path());
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_TRUE(is_new_id(*id)) << *id;
    EXPECT_EQ(read_file(dir / "device-id"), *id) << "exactly the nine digits, nothing else";
  }
}

TEST(DeviceId, FirstStartCreatesTheFolderWithItsParents) {
  ScratchDir dir;
  auto config = dir.path() / "a" / "b" / "com.quelbrin.agent";
  auto id = load_or_create_device_id(config);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_TRUE(is_new_id(*id));
  EXPECT_EQ(read_file(config / "device-id"), *id);
  auto again = load_or_create_device_id(config);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *id);
}

TEST(DeviceId, UnreadableFileOrUnwritableFolderFails) {
  {
    SCOPED_TRACE("bytes that are not UTF-8");
    ScratchDir dir;
    write_file(dir / "device-id", "12345\xff\xfe" "89");
    auto id = load_or_create_device_id(dir.path());
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error(), "stream did not contain valid UTF-8");
    EXPECT_EQ(read_file(dir / "device-id"), "12345\xff\xfe" "89") << "no new id is made";
  }
  {
    SCOPED_TRACE("exists but cannot be read");
    ScratchDir dir;
    std::filesystem::create_directory(dir / "device-id");
    auto id = load_or_create_device_id(dir.path());
    ASSERT_FALSE(id.ok());
    EXPECT_NE(id.error().find("(os error"), std::string::npos) << id.error();
  }
  {
    SCOPED_TRACE("folder cannot be created");
    ScratchDir dir;
    write_file(dir / "file", "x");
    auto id = load_or_create_device_id(dir / "file" / "config");
    ASSERT_FALSE(id.ok());
  }
}

TEST(DeviceId, NewIdsStayInTheirRange) {
  for (int i = 0; i < 2000; ++i) {
    std::string id = random_device_id();
    ASSERT_TRUE(is_new_id(id)) << id;
  }
}

}  // namespace
}  // namespace quelbrin
