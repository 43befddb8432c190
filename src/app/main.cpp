// quelbrin-agent: one executable for every process role.
#include <string>
#include <vector>

#include "app/roles.hpp"
#include "platform/freed_memory.hpp"

int main(int argc, char** argv) {
  quelbrin::platform::limit_malloc_arenas();
  std::vector<std::string> args(argv, argv + argc);
  quelbrin::RoleDeps deps{quelbrin::platform::system_elevation(), quelbrin::platform::system_service_dispatcher(),
                          quelbrin::RoleEntries::defaults()};
  return quelbrin::run(args, deps);
}
