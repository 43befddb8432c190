#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/sas.hpp"
#include "platform/pipe.hpp"
#include "support/command_pipe_service.hpp"
#include "util/text.hpp"

namespace quelbrin::host {
namespace {

TEST(SasReply, OnlyOkTrueSucceedsAndTheErrorTextIsPassedOn) {
  struct Case {
    std::string bytes;
    const char* error;  // nullptr: success
  };
  for (const Case& c : std::vector<Case>{
           {"{\"ok\":true}\n", nullptr},
           {"{\"ok\": true, \"error\":\"ignored\"}\r\nrest that is not JSON", nullptr},
           {"{\"ok\":false,\"error\":\"SendSAS bulunamadı\"}\n", "SendSAS bulunamadı"},
           {"{\"error\":\"no session\"}", "no session"},
           {"{\"ok\":\"true\"}", "send_sas başarısız"},
           {"{\"ok\":false,\"error\":5}", "send_sas başarısız"},
           {"[true]", "send_sas başarısız"},
           {"{\"ok\":false,\"ok\":true}", nullptr},
       }) {
    Status st = judge_sas_reply(c.bytes);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << c.bytes << ": " << st.error();
    } else {
      ASSERT_FALSE(st.ok()) << c.bytes;
      EXPECT_EQ(st.error(), c.error);
    }
  }
  // Nothing read, or a line that is not JSON (invalid bytes too), is a reader error.
  for (const std::string& bytes : {std::string(), std::string("{"), std::string("\xff\xfe{}\n")}) {
    Status st = judge_sas_reply(bytes);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().rfind("pipe yanıt: ", 0), 0U) << st.error();
  }
}

struct ScriptedRoutes final : SasRoutes {
  std::vector<Status> outcomes;  // service, in process, script
  std::vector<std::string> tried;
  Status via_service() override { return take("service"); }
  Status in_process() override { return take("in_process"); }
  Status via_script() override { return take("script"); }
  Status take(const char* name) {
    Status s = outcomes[tried.size()];
    tried.emplace_back(name);
    return s;
  }
};

TEST(CtrlAltDel, EachRouteRunsOnlyWhenTheOneBeforeFailedAndOneNoticeTellsTheOutcome) {
  struct Case {
    std::vector<Status> outcomes;
    std::size_t tried;
    const char* notice;
  };
  const std::string ok = R"({"code":"cad_ok","message":"Ctrl+Alt+Del gönderildi","t":"notice"})";
  for (const Case& c : std::vector<Case>{
           {{Status{}, Status{}, Status{}}, 1, ok.c_str()},
           {{make_error("servis pipe yok: x"), Status{}, Status{}}, 2, ok.c_str()},
           {{make_error("a"), make_error("b"), Status{}}, 3, ok.c_str()},
           {{make_error("a"), make_error("b"), make_error("SendSAS PowerShell başarısız")},
            3,
            R"({"code":"cad_fail","message":"SendSAS PowerShell başarısız","t":"notice"})"},
       }) {
    ScriptedRoutes routes;
    routes.outcomes = c.outcomes;
    auto [tx, rx] = make_unbounded<Json>();
    send_ctrl_alt_del(tx, routes);
    EXPECT_EQ(routes.tried.size(), c.tried);
    auto n = rx.try_recv();
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(json::compact(*n), c.notice);
    EXPECT_FALSE(rx.try_recv().has_value());
  }
  // A session that has gone: the notice is dropped, nothing else happens.
  ScriptedRoutes routes;
  routes.outcomes = {Status{}};
  pipeline::NoticeSender gone;
  {
    auto [tx, rx] = make_unbounded<Json>();
    gone = tx;
  }
  send_ctrl_alt_del(gone, routes);
  EXPECT_EQ(routes.tried.size(), 1U);
}

TEST(CtrlAltDel, ServiceRouteSpeaksOneLineEachWayOnTheCommandPipe) {
  auto routes = make_system_sas_routes();
  // No service listening.
  Status absent = routes->via_service();
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().rfind("servis pipe yok: ", 0), 0U) << absent.error();

  for (const auto& [reply, error] : std::vector<std::pair<std::string, std::string>>{
           {"{\"ok\":true}\n", ""}, {"{\"ok\":false,\"error\":\"SendSAS bulunamadı\"}\n", "SendSAS bulunamadı"}}) {
    testing::CommandPipeService service(reply);
    ASSERT_EQ(service.error(), "");
    Status st = routes->via_service();
    EXPECT_EQ(service.request(), "{\"cmd\":\"send_sas\"}\n");
    if (error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), error);
    }
  }
}

TEST(CtrlAltDel, WithoutAServiceTheNoticeCarriesTheLastRoutesFailure) {
  auto routes = make_system_sas_routes();
  auto [tx, rx] = make_unbounded<Json>();
  send_ctrl_alt_del(tx, *routes);
  auto n = rx.try_recv();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(json::compact(*n), R"({"code":"cad_fail","message":"SendSAS PowerShell başarısız","t":"notice"})");
}

TEST(Utf8Lossy, IllFormedSequencesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"plain ğ 😀", "plain ğ 😀"},
           {"a\xFF" "b", "a" + r + "b"},
           {"\xC3", r},
           {"\xE2\x82", r},
           {"\xE2\x82" "A", r + "A"},
           {"\xC0\xAF", r + r},
           {"\xED\xA0\x80", r + r + r},
           {"\xF4\x90\x80\x80", r + r + r + r},
       }) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  }
}

}  // namespace
}  // namespace quelbrin::host
