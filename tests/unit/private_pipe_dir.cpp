// Every test process gets pipes of its own: tests run side by side (as root in CI, where the
// shared folder would be /run/quelbrin) and must never reach each other's servers.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

struct PrivatePipeDir {
  std::string path;
  PrivatePipeDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quelbrin-pipes-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) {
      path = tmpl;
      ::setenv("QUELBRIN_PIPE_DIR", path.c_str(), 1);
    }
  }
  ~PrivatePipeDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

const PrivatePipeDir private_pipe_dir;

}  // namespace
