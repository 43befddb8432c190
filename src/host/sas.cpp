#include "host/sas.hpp"

#include <string>

#include "platform/pipe.hpp"
#include "util/text.hpp"

namespace quelbrin::host {

namespace {

std::string first_line(std::string text) {
  if (auto nl = text.find('\n'); nl != std::string::npos) {
    text.resize(nl);
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  return text;
}

class SystemSasRoutes final : public SasRoutes {
 public:
  Status via_service() override {
    auto pipe = platform::open_pipe_client(platform::kServiceCmdPipe, true, true);
    if (!pipe) return make_error("servis pipe yok: " + pipe.error());
    if (auto st = pipe->write_all(kSasRequest.data(), kSasRequest.size()); !st) return st;
    char buf[kSasReplyMax];
    auto n = pipe->read_some(buf, sizeof buf, kSasReplyTimeoutMs);
    std::size_t got = 0;
    if (n) {
      got = *n;
    } else if (!platform::Pipe::is_timeout(n.error())) {
      // A service that closed its end (a broken pipe) has simply said nothing.
      if (n.error().find("(os error 32)") == std::string::npos &&
          n.error().find("(os error 104)") == std::string::npos) {
        return std::move(n).take_error();
      }
    }
    return judge_sas_reply(std::string_view(buf, got));
  }

  Status in_process() override { return make_error("SendSAS bulunamadı"); }

  Status via_script() override { return make_error("SendSAS PowerShell başarısız"); }
};

}  // namespace

std::unique_ptr<SasRoutes> make_system_sas_routes() { return std::make_unique<SystemSasRoutes>(); }

Status judge_sas_reply(std::string_view bytes) {
  const std::string line = first_line(utf8_lossy(bytes));
  json::RepeatedKeys repeated;
  auto reply = json::parse_keeping_last(line, repeated);
  if (!reply) return make_error("pipe yanıt: " + reply.error());
  const Json& v = *reply;
  if (json::get_bool(v, "ok") == true) return {};
  if (auto e = json::get_string(v, "error")) return make_error(*e);
  return make_error("send_sas başarısız");
}

Json sas_notice(const Status& outcome) {
  Json n = Json::object();
  n["t"] = "notice";
  if (outcome) {
    n["code"] = "cad_ok";
    n["message"] = "Ctrl+Alt+Del gönderildi";
  } else {
    n["code"] = "cad_fail";
    n["message"] = outcome.error();
  }
  return n;
}

void send_ctrl_alt_del(const pipeline::NoticeSender& notices, SasRoutes& routes) {
  Status outcome = routes.via_service();
  if (!outcome) outcome = routes.in_process();
  if (!outcome) outcome = routes.via_script();
  (void)notices.send(sas_notice(outcome));
}

}  // namespace quelbrin::host
