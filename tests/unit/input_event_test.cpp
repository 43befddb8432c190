#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/input_event.hpp"
#include "platform/fake/input.hpp"

namespace quelbrin::host {
namespace {

using Ops = std::vector<std::string>;

struct Injected {
  bool result;
  Ops ops;
};

Injected inject(const std::string& event, InputBounds bounds = {0, 0, 1920, 1080},
                std::function<bool(const std::string&)> succeed = {}) {
  auto log = std::make_shared<platform::fake::InputLog>();
  log->succeed = std::move(succeed);
  platform::fake::InputSynth synth(log);
  const bool r = apply_input_event(synth, Json::parse(event), bounds);
  return {r, log->take()};
}

TEST(MapKey, KeyColumnFirstThenCodeColumnAndNothingAcross) {
  struct Case {
    const char* key;
    const char* code;
    std::optional<std::uint8_t> vk;
  };
  for (const Case c : {
           Case{" ", "", 0x20}, Case{"", "Space", 0x20}, Case{"Space", "", std::nullopt}, Case{"", " ", std::nullopt},
           Case{"Enter", "", 0x0D}, Case{"Tab", "", 0x09}, Case{"Backspace", "", 0x08}, Case{"Delete", "", 0x2E},
           Case{"Escape", "", 0x1B}, Case{"Home", "", 0x24}, Case{"End", "", 0x23}, Case{"PageUp", "", 0x21},
           Case{"PageDown", "", 0x22}, Case{"ArrowUp", "", 0x26}, Case{"ArrowDown", "", 0x28},
           Case{"ArrowLeft", "", 0x25}, Case{"ArrowRight", "", 0x27}, Case{"Shift", "", 0x10},
           Case{"", "ShiftRight", 0x10}, Case{"", "Shift", std::nullopt}, Case{"Control", "", 0x11},
           Case{"", "ControlLeft", 0x11}, Case{"", "Control", std::nullopt}, Case{"Alt", "", 0x12},
           Case{"", "AltRight", 0x12}, Case{"", "Alt", std::nullopt}, Case{"Meta", "", 0x5B},
           Case{"", "MetaLeft", 0x5B}, Case{"", "Meta", std::nullopt}, Case{"F1", "", 0x70}, Case{"", "F12", 0x7B},
           Case{"F13", "", std::nullopt}, Case{"enter", "", std::nullopt}, Case{"a", "KeyA", std::nullopt},
           // The key column wins over a code that names another key.
           Case{"Enter", "Tab", 0x0D}, Case{"Dead", "Enter", 0x0D},
       }) {
    EXPECT_EQ(map_key(c.key, c.code), c.vk) << "key '" << c.key << "' code '" << c.code << "'";
  }
}

TEST(ApplyInputEvent, PointerPositionsAreClampedAndRoundedOntoTheRectangle) {
  struct Case {
    const char* event;
    InputBounds bounds;
    const char* op;
  };
  for (const Case c : {
           Case{R"({"t":"move","x":1.5,"y":-2})", {100, 50, 1920, 1080}, "move 2020 50"},
           Case{R"({"t":"move","x":0.5,"y":0.5})", {0, 0, 1919, 1079}, "move 960 540"},
           Case{R"({"t":"move","x":0,"y":1})", {0, 0, 1920, 1080}, "move 0 1080"},
           // A screen left of and above the primary one.
           Case{R"({"t":"move","x":0.25,"y":0.5})", {-1280, -200, 1280, 1024}, "move -960 312"},
           Case{R"({"t":"move","x":"0.5","y":null})", {10, 20, 100, 100}, "move 10 20"},
           Case{R"({"t":"move","x":1e300,"y":-1e300})", {0, 0, 4294967295, 100}, "move 2147483647 0"},
       }) {
    auto r = inject(c.event, c.bounds);
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.ops, Ops{c.op}) << c.event;
  }
}

TEST(ApplyInputEvent, EachEventTypeMakesItsOperations) {
  struct Case {
    const char* event;
    Ops ops;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"t":"down","x":0.5,"y":0.5,"b":0})", {"move 960 540", "down left"}},
           {R"({"t":"up","b":1})", {"move 0 0", "up middle"}},
           {R"({"t":"down","b":2})", {"move 0 0", "down right"}},
           {R"({"t":"down","b":1.0})", {"move 0 0", "down left"}},
           {R"({"t":"down","b":7})", {"move 0 0", "down left"}},
           {R"({"t":"wheel","dy":1})", {"wheel_v -120"}},
           {R"({"t":"wheel","dx":-2})", {"wheel_h -240"}},
           {R"({"t":"wheel","dy":-1,"dx":3})", {"wheel_v 120", "wheel_h 360"}},
           {R"({"t":"wheel","dy":0.5})", {}},
           {R"({"t":"wheel","dy":9223372036854775808})", {}},
           {R"({"t":"wheel","dy":9223372036854775807})", {"wheel_v -2147483648"}},
           {R"({"t":"key","key":"Enter","code":"Enter","down":true})", {"key 0x0d down"}},
           {R"({"t":"key","key":"Enter","code":"Enter","down":false})", {"key 0x0d up"}},
           {R"({"t":"key","key":"Shift"})", {"key 0x10 up"}},
           {R"({"t":"key","key":"Alt","down":1})", {"key 0x12 up"}},
           {R"({"t":"key","key":"a","code":"KeyA","down":true})", {"text a"}},
           {R"({"t":"key","key":"a","code":"KeyA","down":false})", {}},
           {R"({"t":"key","key":"ğ","down":true})", {"text ğ"}},
           {R"({"t":"key","key":"😀","down":true})", {"text 😀"}},
           {R"({"t":"key","key":"Dead","code":"BracketLeft","down":true})", {}},
           {R"({"t":"key","key":"ab","down":true})", {}},
           {R"({"t":"taskmgr"})",
            {"key 0x11 down", "key 0x10 down", "key 0x1b down", "key 0x1b up", "key 0x10 up", "key 0x11 up"}},
           {R"({"t":"scroll"})", {}},
           {R"({"t":5,"x":0.5})", {}},
           {R"({"x":0.5})", {}},
           {R"([{"t":"move"}])", {}},
           {R"("move")", {}},
       }) {
    auto r = inject(c.event);
    EXPECT_TRUE(r.result) << c.event;
    EXPECT_EQ(r.ops, c.ops) << c.event;
  }
}

TEST(ApplyInputEvent, AFailedOperationMakesTheResultFalseButEveryStepIsTried) {
  auto refuse = [](const char* prefix) {
    return [prefix](const std::string& op) { return op.rfind(prefix, 0) != 0; };
  };
  auto r = inject(R"({"t":"down","b":0})", {0, 0, 10, 10}, refuse("move"));
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.ops, (Ops{"move 0 0", "down left"}));

  r = inject(R"({"t":"taskmgr"})", {}, refuse("key 0x11 down"));
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.ops.size(), 6U);

  r = inject(R"({"t":"wheel","dy":1,"dx":1})", {}, refuse("wheel_v"));
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.ops, (Ops{"wheel_v -120", "wheel_h 120"}));

  for (const char* e : {R"({"t":"move"})", R"({"t":"key","key":"x","down":true})", R"({"t":"key","key":"Tab"})"}) {
    EXPECT_FALSE(inject(e, {}, [](const std::string&) { return false; }).result) << e;
  }
  // Nothing tried, nothing failed.
  EXPECT_TRUE(inject(R"({"t":"key","key":"x"})", {}, [](const std::string&) { return false; }).result);
}

}  // namespace
}  // namespace quelbrin::host
