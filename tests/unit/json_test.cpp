#include <set>
#include <string>

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace quelbrin {
namespace {

TEST(Json, CompactDumpSortsKeysByByteAndKeepsUtf8) {
  Json j = {{"type", "hangup"}, {"to", "v1"}, {"Z", 1}, {"ağ", "ğ"}};
  EXPECT_EQ(json::compact(j), "{\"Z\":1,\"ağ\":\"ğ\",\"to\":\"v1\",\"type\":\"hangup\"}");
  OrderedJson o;
  o["b"] = 1;
  o["a"] = nullptr;
  EXPECT_EQ(json::compact(o), "{\"b\":1,\"a\":null}");
}

TEST(Json, StrictReaderTable) {
  struct Case {
    std::string text;
    bool ok;
  };
  std::string deep_ok(128, '['), deep_bad(129, '[');
  deep_ok += std::string(128, ']');
  deep_bad += std::string(129, ']');
  const Case cases[] = {
      {"{\"a\":1,\"b\":[1,2,{\"c\":null}]}", true},
      {" {\"a\":1} \n", true},
      {"{\"a\":1,\"a\":2}", false},
      {"{\"x\":{\"a\":1,\"a\":1}}", false},
      {"[{\"a\":1},{\"a\":1}]", true},  // same key in sibling objects is fine
      {"{\"a\":1} x", false},
      {"{\"a\":", false},
      {"", false},
      {deep_ok, true},
      {deep_bad, false},
      {"\"\xff\"", false},
  };
  for (const auto& c : cases) {
    auto r = json::parse_strict(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text.substr(0, 40) << " -> " << (r.ok() ? "ok" : r.error());
    if (!c.ok) {
      EXPECT_FALSE(r.error().empty());
    }
  }
  auto dup = json::parse_strict("{\"encoder\":\"a\",\"encoder\":\"b\"}");
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().find("encoder"), std::string::npos);
}

TEST(Json, KeepingLastNotesRepeatsPerObjectAndForgetsDroppedValues) {
  json::RepeatedKeys repeated;
  auto j = json::parse_keeping_last("{\"a\":1,\"in\":{\"b\":1,\"b\":2},\"a\":3,\"s\":[{\"c\":0}]}", repeated);
  ASSERT_TRUE(j.ok()) << j.error();
  EXPECT_EQ((*j)["a"], 3);
  EXPECT_EQ((*j)["in"]["b"], 2);
  EXPECT_EQ(repeated.at(j->get_ptr<const Json::object_t*>()), std::set<std::string>{"a"});
  EXPECT_EQ(repeated.at((*j)["in"].get_ptr<const Json::object_t*>()), std::set<std::string>{"b"});
  EXPECT_EQ(repeated.size(), 2u);

  // An object replaced by a later value of its key takes its notes with it: its storage may
  // be reused by the next object, which must not inherit them.
  repeated.clear();
  j = json::parse_keeping_last("{\"x\":{\"k\":1,\"k\":2},\"x\":{\"k\":3}}", repeated);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(repeated.size(), 1u);
  EXPECT_EQ(repeated.count((*j)["x"].get_ptr<const Json::object_t*>()), 0u);

  // A failed read leaves the notes as they were; depth and trailing text are checked as strictly.
  repeated.clear();
  EXPECT_FALSE(json::parse_keeping_last("{\"a\":1,\"a\":2} x", repeated).ok());
  EXPECT_FALSE(json::parse_keeping_last(std::string(129, '['), repeated).ok());
  EXPECT_TRUE(repeated.empty());
}

TEST(Json, ReadingTellsAStartFromTextThatCanNeverBeAValue) {
  using R = json::Reading;
  const struct {
    std::string text;
    R reading;
  } cases[] = {
      {R"({"a":1,"a":2})", R::Value},          {"12 ", R::Value},
      {"", R::Unfinished},                      {"  ", R::Unfinished},
      {"[1,2", R::Unfinished},                  {"tr", R::Unfinished},
      {R"({"a":"x)", R::Unfinished},            {"1.", R::Unfinished},
      {"\"\xe2\x82", R::Unfinished},            {R"("\u00)", R::Unfinished},
      {"x", R::Invalid},                        {R"({"a":1}x)", R::Invalid},
      {R"({"a":"x"{)", R::Invalid},             {"\"\xff\"", R::Invalid},
      {std::string(129, '['), R::Invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(json::read_as_value(c.text), c.reading) << c.text;
  EXPECT_EQ((*json::parse_keeping_last(R"({"t":"a","t":"b"})"))["t"], "b");
}

TEST(Json, LenientGettersCheckKindAndRange) {
  auto j = *json::parse_strict("{\"s\":\"x\",\"n\":5,\"neg\":-1,\"big\":4294967296,\"f\":1.5,\"b\":true}");
  EXPECT_EQ(json::get_string(j, "s"), std::optional<std::string>("x"));
  EXPECT_EQ(json::get_string(j, "n"), std::nullopt);
  EXPECT_EQ(json::get_u32(j, "n"), std::optional<std::uint32_t>(5));
  EXPECT_EQ(json::get_u32(j, "neg"), std::nullopt);
  EXPECT_EQ(json::get_u32(j, "big"), std::nullopt);
  EXPECT_EQ(json::get_u64(j, "big"), std::optional<std::uint64_t>(4294967296ull));
  EXPECT_EQ(json::get_i64(j, "neg"), std::optional<std::int64_t>(-1));
  EXPECT_EQ(json::get_u32(j, "f"), std::nullopt);
  EXPECT_EQ(json::get_f64(j, "n"), std::optional<double>(5.0));
  EXPECT_EQ(json::get_bool(j, "b"), std::optional<bool>(true));
  EXPECT_EQ(json::get_bool(Json::array(), "b"), std::nullopt);
}

}  // namespace
}  // namespace quelbrin
