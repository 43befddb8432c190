#include "update/schedule.hpp"

#include "core/services.hpp"

namespace quelbrin::update {

boost::asio::awaitable<void> run_update_schedule(Clock& clock, AppHandle app, std::string device_id,
                                                 std::string own_version, UpdateTargetProvider target) {
  auto first = clock.sleep(kFirstCheckDelay);
  co_await std::move(first);
  while (true) {
    if (std::optional<UpdateTarget> live = target ? (*target)() : std::nullopt) {
      UpdateRequest request{app, device_id, own_version, live->url, live->sender, live->tls_insecure};
      auto updates = update_services(app);
      auto checking = updates->check_for_update(std::move(request));
      co_await std::move(checking);
    }
    auto pause = clock.sleep(kCheckPeriod);
    co_await std::move(pause);
  }
}

}  // namespace quelbrin::update
