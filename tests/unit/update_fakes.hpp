#pragma once
// Self-update on a bench: a scripted HTTP client, and an app whose folders, executable and
// script start are all fakes in a scratch folder, on a manual clock.
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/services.hpp"
#include "support/fake_shell.hpp"
#include "support/scratch.hpp"
#include "update/update_deps.hpp"
#include "util/async.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace quelbrin::testing {

class FakeHttp final : public http::Client {
 public:
  struct Response {
    std::uint16_t status = 200;
    std::optional<std::uint64_t> length;
    std::vector<std::string> chunks;
    std::optional<std::string> fail;  // the client's own error, before any byte
  };

  void route(const std::string& url, Response r) {
    std::lock_guard lk(mu_);
    routes_[url] = std::move(r);
  }
  // Requests to `url` wait until `release` is called.
  void hold(const std::string& url) {
    std::lock_guard lk(mu_);
    held_ = url;
  }
  void release() {
    std::lock_guard lk(mu_);
    held_.reset();
    cv_.notify_all();
  }
  std::vector<http::Request> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

  Status get(const http::Request& request, http::BodySink& sink) override {
    Response r;
    {
      std::unique_lock lk(mu_);
      requests_.push_back(request);
      cv_.wait_for(lk, std::chrono::seconds(10), [&] { return held_ != request.url; });
      auto it = routes_.find(request.url);
      if (it == routes_.end()) return make_error("Couldn't connect to server");
      r = it->second;
    }
    if (r.fail) return make_error(*r.fail);
    if (Status s = sink.on_head({r.status, r.length}); !s) return s;
    for (const auto& c : r.chunks) {
      if (Status s = sink.on_chunk(c); !s) return s;
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Response> routes_;
  std::optional<std::string> held_;
  std::vector<http::Request> requests_;
};

struct UpdateRig {
  Runtime rt{2, 2};
  ManualClock clock;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  AppHandle app{shell, std::make_shared<StateRegistry>(), &rt};
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  ScratchDir scratch;
  std::filesystem::path program_data = scratch / "programdata";
  std::filesystem::path work = scratch / "work";
  std::filesystem::path exe = scratch / "install dir" / "it's quelbrin-agent";
  std::optional<std::string> work_error, exe_error, launch_error;
  std::mutex mu;
  std::vector<std::vector<std::string>> launches;
  std::pair<SignalSender, UnboundedReceiver<Json>> queue = make_unbounded<Json>();

  UpdateRig() {
    std::filesystem::create_directories(program_data);
    std::filesystem::create_directories(work);
  }
  ~UpdateRig() { rt.stop(); }

  update::UpdateDeps deps() {
    update::UpdateDeps d;
    d.clock = &clock;
    d.http = http;
    d.program_data_dir = [this] { return program_data; };
    d.work_dir = [this]() -> Result<std::filesystem::path> {
      if (work_error) return make_error(*work_error);
      return work;
    };
    d.current_exe = [this]() -> Result<std::filesystem::path> {
      if (exe_error) return make_error(*exe_error);
      return exe;
    };
    d.launch = [this](const std::vector<std::string>& argv) -> Result<std::int64_t> {
      if (launch_error) return make_error(*launch_error);
      std::lock_guard lk(mu);
      launches.push_back(argv);
      return std::int64_t{4242};
    };
    d.pid = 1234;
    return d;
  }

  UpdateRequest request(std::string signaling_url = "wss://relay.test/ws") {
    return UpdateRequest{app, "123456789", "0.5.2", std::move(signaling_url), queue.first, false};
  }

  // Runs `task` to its end, moving the manual clock along while it waits.
  void drive(boost::asio::awaitable<void> task) {
    auto fut = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
    for (int i = 0; i < 5000 && fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i)
      clock.advance(std::chrono::milliseconds(100));
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    fut.get();
  }

  // What reached the server, compact, in order.
  std::vector<Json> statuses() {
    std::vector<Json> out;
    while (auto v = queue.second.try_recv()) out.push_back(std::move(*v));
    return out;
  }
  std::vector<Json> events() {
    std::vector<Json> out;
    for (auto& e : shell->events_named("agent-update")) out.push_back(Json::parse(e.payload));
    return out;
  }
  std::vector<std::vector<std::string>> launched() {
    std::lock_guard lk(mu);
    return launches;
  }
};

}  // namespace quelbrin::testing
