#include "pipeline/notice.hpp"

#include <string>

namespace quelbrin::pipeline {

Json capture_notice(std::string_view code) {
  Json j = Json::object();
  j["t"] = "notice";
  j["code"] = std::string(code);
  return j;
}

Json session_state_notice(std::string_view state) {
  Json j = capture_notice("session_state");
  j["state"] = std::string(state);
  return j;
}

Json secure_capture_fail_notice() {
  Json j = capture_notice("secure_capture_fail");
  j["message"] = "Kilit ekranı yakalanamadı — servisi kurun (--install-service)";
  return j;
}

}  // namespace quelbrin::pipeline
