#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/relay_records.hpp"

namespace quelbrin {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/quelbrin-relay-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name, std::ios::binary) << text;
  }
};

TEST(DiscoveryResponse, ReadsObjectAndArrayForms) {
  auto r = parse_discovery_response(
      R"({"version":1,"extra":{"deep":[1,2]},"extra":0,"signaling":"wss://d/ws","tls_insecure":true,)"
      R"("relays":[{},{"id":"a","host":"h","region":"eu","priority":-2147483648,"signaling":"wss://a","discovery":"https://a/x","x":null}]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, 1u);
  EXPECT_EQ(r->signaling, std::optional<std::string>("wss://d/ws"));
  EXPECT_EQ(r->tls_insecure, std::optional<bool>(true));
  ASSERT_EQ(r->relays.size(), 2u);
  EXPECT_FALSE(r->relays[0].id || r->relays[0].host || r->relays[0].priority || r->relays[0].signaling);
  EXPECT_EQ(r->relays[1].priority, std::optional<std::int32_t>(INT32_MIN));
  EXPECT_EQ(r->relays[1].discovery, std::optional<std::string>("https://a/x"));

  auto arr = parse_discovery_response(R"([1,null,null,[["i","h",null,5,"wss://s",null]]])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->relays.at(0).priority, std::optional<std::int32_t>(5));
  EXPECT_FALSE(arr->tls_insecure.has_value());

  auto empty = parse_discovery_response(R"({"version":7,"relays":[]})");
  ASSERT_TRUE(empty) << "an empty list is for discovery to reject, not the reader";
  EXPECT_TRUE(empty->relays.empty());
}

TEST(DiscoveryResponse, RejectsWhatBreaksTheRules) {
  for (const char* text : {
           R"({"relays":[]})",                                   // no version
           R"({"version":1})",                                   // no relays
           R"({"version":1.0,"relays":[]})", R"({"version":-1,"relays":[]})",
           R"({"version":4294967296,"relays":[]})", R"({"version":"1","relays":[]})",
           R"({"version":1,"relays":[{"priority":2147483648}]})",
           R"({"version":1,"relays":[{"priority":1.5}]})",
           R"({"version":1,"relays":[{"id":1}]})",
           R"({"version":1,"tlsInsecure":true,"tls_insecure":false,"relays":[]})",
           R"({"version":1,"version":1,"relays":[]})",
           R"({"version":1,"relays":[{"id":"a","id":"b"}]})",
           R"({"version":1,"tlsInsecure":"true","relays":[]})",
           R"({"version":1,"relays":null})",
           R"({"version":1,"relays":[]} x)",
           R"([1,null,null])", R"([1,null,null,[],5])", R"({"version":1,"relays":[["a"]]})",
           "7", ""}) {
    EXPECT_FALSE(parse_discovery_response(text)) << text;
  }
  auto dup = parse_discovery_response(R"({"version":1,"tlsInsecure":true,"tls_insecure":false,"relays":[]})");
  EXPECT_EQ(dup.error(), "duplicate field `tlsInsecure`");
}

TEST(PreferredRelayFile, ReadsLeniencesAndRejectsBrokenFiles) {
  TempDir dir;
  EXPECT_FALSE(load_preferred_relay(dir.path)) << "missing file";

  struct Case {
    const char* text;
    std::optional<PreferredRelay> want;
  };
  const Case cases[] = {
      {R"({"id":"r1","signaling":"wss://a/ws"})", PreferredRelay{"r1", "wss://a/ws", std::nullopt, false}},
      {R"({"id":"r1","signaling":"wss://a/ws","host":null,"tls_insecure":true,"z":[1]})",
       PreferredRelay{"r1", "wss://a/ws", std::nullopt, false}},
      {R"({"id":"","signaling":"","host":"h","tlsInsecure":true})", PreferredRelay{"", "", "h", true}},
      {R"(["r1","wss://a"])", PreferredRelay{"r1", "wss://a", std::nullopt, false}},
      {R"(["r1","wss://a","h",true])", PreferredRelay{"r1", "wss://a", "h", true}},
      {R"({"id":"r1","signaling":"wss://a","tlsInsecure":null})", std::nullopt},
      {R"({"id":"r1"})", std::nullopt},
      {R"({"id":"r1","signaling":"wss://a"}{})", std::nullopt},
      {"{\"id\":\"r\xff\",\"signaling\":\"wss://a\"}", std::nullopt},
      {R"(["r1"])", std::nullopt},
      {R"(["r1","s",null,false,1])", std::nullopt},
  };
  for (const Case& c : cases) {
    dir.write(kPreferredRelayFile, c.text);
    EXPECT_EQ(load_preferred_relay(dir.path), c.want) << c.text;
  }
}

TEST(PreferredRelayFile, SavesThePrettyFormAndReadsItBack) {
  TempDir dir;
  const fs::path nested = dir.path / "a" / "b";
  PreferredRelay p{"r\"1", "wss://ö/ws", std::nullopt, false};
  ASSERT_TRUE(save_preferred_relay(nested, p));
  std::ifstream in(nested / kPreferredRelayFile, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "{\n  \"id\": \"r\\\"1\",\n  \"signaling\": \"wss://ö/ws\",\n  \"host\": null,\n"
            "  \"tlsInsecure\": false\n}");
  EXPECT_EQ(load_preferred_relay(nested), p);

  p.host = "h";
  p.tls_insecure = true;
  ASSERT_TRUE(save_preferred_relay(nested, p)) << "an existing file is replaced";
  EXPECT_EQ(load_preferred_relay(nested), p);
  EXPECT_EQ(preferred_relay_json(p), R"({"id":"r\"1","signaling":"wss://ö/ws","host":"h","tlsInsecure":true})");

  dir.write("file", "x");
  auto failed = save_preferred_relay(dir.path / "file" / "sub", p);
  EXPECT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
}

TEST(RelayStatus, SerialisesInFieldOrderAndWalksReachableOnes) {
  EXPECT_EQ(serialize_relay_status({}), "[]");
  std::vector<RelayStatus> list{{"a", "h", "", "wss://a", 40, true}, {"b", "h2", "eu", "", std::nullopt, false},
                                {"c", "h3", "", "wss://c", 7, true}};
  EXPECT_EQ(serialize_relay_status(list),
            R"([{"id":"a","host":"h","region":"","signaling":"wss://a","latencyMs":40,"reachable":true},)"
            R"({"id":"b","host":"h2","region":"eu","signaling":"","latencyMs":null,"reachable":false},)"
            R"({"id":"c","host":"h3","region":"","signaling":"wss://c","latencyMs":7,"reachable":true}])");
  RelayCursor cur(list);
  EXPECT_EQ(next_reachable_relay(cur)->id, "a");
  EXPECT_EQ(next_reachable_relay(cur)->id, "c");
  EXPECT_FALSE(next_reachable_relay(cur));

  std::vector<RelayStatus> none{{"b", "h", "", "", 1, false}};
  RelayCursor cur2(none);
  EXPECT_FALSE(next_reachable_relay(cur2));
}

}  // namespace
}  // namespace quelbrin
