// A request line on the service command pipe, through the reader the pipe server answers
// with, and the reply it builds from whatever the request held.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/service_command.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelbrin;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto command = service::parse_service_command(raw);
  // The reply to any request is one line of valid JSON.
  const std::string reply = command ? service::ok_reply() : service::error_reply(command.error());
  // The server adds the line feed: the reply itself holds none.
  if (reply.find('\n') != std::string::npos) std::abort();
  if (command) (void)service::status_reply(true, command->fps, command->name == service::CommandName::StartServer);
  if (!json::parse_strict(reply)) std::abort();
  return 0;
}
