#include "update/update_services.hpp"

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "update/apply.hpp"
#include "update/release.hpp"
#include "update/result_files.hpp"

namespace quelbrin::update {

namespace {

class SelfUpdate final : public UpdateServices {
 public:
  explicit SelfUpdate(UpdateDeps deps) : deps_(std::move(deps)) {}

  boost::asio::awaitable<void> check_for_update(UpdateRequest request) override {
    auto checking = update::check_for_update(deps_, std::move(request));
    co_await std::move(checking);
  }
  boost::asio::awaitable<void> apply_update(UpdateRequest request, UpdateOffer offer) override {
    auto applying = update::apply_update(deps_, std::move(request), std::move(offer));
    co_await std::move(applying);
  }
  void report_applied_update(const std::filesystem::path& dir, const std::string& device_id,
                             const std::string& own_version, const SignalSender& tx) override {
    report_pending_update_result(dir, device_id, own_version, tx);
  }

 private:
  UpdateDeps deps_;
};

}  // namespace

UpdateDeps UpdateDeps::system() {
  UpdateDeps d;
  d.http = http::curl_client();
  d.program_data_dir = [] { return platform::program_data_dir(); };
  d.work_dir = [] { return platform::private_runtime_dir(kWorkDirName); };
  d.current_exe = [] { return platform::current_executable(); };
  d.launch = [](const std::vector<std::string>& argv) { return platform::spawn_detached(argv); };
  d.pid = platform::process_id();
  return d;
}

std::shared_ptr<UpdateServices> make_update_services(UpdateDeps deps) {
  return std::make_shared<SelfUpdate>(std::move(deps));
}

bool register_self_update(const AppHandle& app) {
  return register_update_services(app, make_update_services(UpdateDeps::system()));
}

}  // namespace quelbrin::update
