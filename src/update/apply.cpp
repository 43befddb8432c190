#include "update/apply.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/whole_file.hpp"
#include "signaling/protocol.hpp"
#include "update/result_files.hpp"
#include "update/apply_script.hpp"
#include "update/blocking.hpp"
#include "update/download.hpp"
#include "update/release.hpp"
#include "update/version.hpp"
#include "util/log.hpp"

namespace quelbrin::update {

namespace {

using namespace std::chrono_literals;

std::atomic<bool> g_in_progress{false};

class Reporter {
 public:
  Reporter(const UpdateRequest& request, const UpdateOffer& offer) : request_(request), offer_(offer) {}

  void step(std::string_view phase, std::uint32_t progress, std::string_view detail) const {
    update_status_message(request_.signal_tx, request_.device_id, phase, progress, offer_.version, std::nullopt);
    emit_update_event(request_.app, phase, progress, offer_.version, detail);
  }
  void download_progress(std::uint32_t n) const { step("downloading", n, fmt::format("İndiriliyor… %{}", n)); }
  void error(const std::string& text) const {
    update_status_message(request_.signal_tx, request_.device_id, "error", 0, offer_.version, text);
    emit_update_event(request_.app, "error", 0, offer_.version, text);
  }

 private:
  const UpdateRequest& request_;
  const UpdateOffer& offer_;
};

// Download, check, script and start; the error text of the first step that failed.
boost::asio::awaitable<Status> run_apply(UpdateDeps& deps, const UpdateRequest& request, const UpdateOffer& offer,
                                         const Reporter& report) {
  report.step("checking", 0, "Güncelleme hazırlanıyor…");

  auto dir = deps.work_dir();
  if (!dir) co_return std::move(dir).take_error();
  const std::filesystem::path download = *dir / kDownloadName;

  report.step("downloading", 0, "İndiriliyor…");
  // The client refuses it too; here the refusal comes before the download file is made.
  if (Status s = http::check_destination(offer.url); !s)
    co_return make_error(fmt::format("İndirme adresi kabul edilmedi: {}", s.error()));

  http::Request get;
  get.url = offer.url;
  get.user_agent = kUserAgent;
  get.time_limit = kDownloadTimeLimit;
  const std::function<void(std::uint32_t)> progress = [&report](std::uint32_t n) { report.download_progress(n); };
  http::Client* client = deps.http.get();
  const std::optional<std::uint64_t> size = offer.size;
  auto fetching = on_blocking_pool(request.app, [client, &get, &download, size, &progress] {
    return download_release(*client, get, download, size, progress);
  });
  Status fetched = co_await std::move(fetching);
  if (!fetched) co_return fetched;

  report.step("verifying", 100, "Doğrulanıyor…");
  auto hashing = on_blocking_pool(request.app, [&download] { return file_sha256_hex(download); });
  auto digest = co_await std::move(hashing);
  if (!digest) co_return std::move(digest).take_error();
  if (!sha256_matches(offer.sha256, *digest)) {
    std::error_code ec;
    std::filesystem::remove(download, ec);
    co_return make_error(fmt::format("SHA256 uyuşmuyor (beklenen {}, alınan {})", offer.sha256, *digest));
  }

  report.step("installing", 100, "Uygulanıyor — uygulama yeniden başlayacak…");
  auto settle = deps.clock->sleep(800ms);
  co_await std::move(settle);

  auto exe = deps.current_exe();
  if (!exe) co_return make_error(fmt::format("current_exe: {}", exe.error()));

  const std::filesystem::path script = *dir / kApplyScriptName;
  if (Status s = files::replace_file(script, apply_script_text(), 0700); !s)
    co_return make_error(fmt::format("güncelleme scripti yazılamadı: {}", s.error()));

  ApplyScriptValues values{deps.pid, download, *exe, offer.version, deps.program_data_dir(), offer.sha256};
  auto started = deps.launch(apply_script_argv(deps.shell, script, values));
  if (!started) co_return make_error(fmt::format("güncelleme scripti başlatılamadı: {}", started.error()));
  log::info(log::target::kUpdate, "güncelleme betiği başladı (pid {})", *started);

  report.step("applying", 100, "Güncelleme uygulanıyor");
  auto linger = deps.clock->sleep(400ms);
  co_await std::move(linger);
  co_return Status{};
}

}  // namespace

bool update_in_progress() { return g_in_progress.load(); }

void emit_update_event(const AppHandle& app, std::string_view phase, std::uint32_t progress,
                       std::string_view version, std::string_view detail) {
  Json event = Json::object();
  event["phase"] = phase;
  event["progress"] = progress;
  event["version"] = version;
  event["detail"] = detail;
  (void)app.emit(kUpdateEvent, json::compact(event));
}

boost::asio::awaitable<void> apply_update(UpdateDeps& deps, UpdateRequest request, UpdateOffer offer) {
  if (!offer.force && !is_newer_version(offer.version, request.own_version)) {
    log::info(log::target::kUpdate, "güncelleme atlandı — zaten güncel veya eski teklif");
    co_return;
  }
  const std::uint32_t failures = read_update_failure_count(deps.program_data_dir(), offer.version);
  if (failures >= kMaxUpdateAttempts && !offer.force) {
    log::warn(log::target::kUpdate, "v{} {} kez uygulanamadı — atlanıyor", log::outside(offer.version), failures);
    update_status_message(
        request.signal_tx, request.device_id, "error", 0, offer.version,
        fmt::format("{} başarısız denemeden sonra durduruldu — {}", failures,
                    (deps.program_data_dir() / kUpdateLogFile).string()));
    co_return;
  }
  const Reporter report(request, offer);
  if (g_in_progress.exchange(true)) {
    log::warn(log::target::kUpdate, "güncelleme zaten sürüyor");
    update_status_message(request.signal_tx, request.device_id, "error", 0, offer.version, std::string("busy"));
    emit_update_event(request.app, "error", 0, offer.version, "Başka bir güncelleme sürüyor");
    co_return;
  }

  auto applying = run_apply(deps, request, offer, report);
  Status applied = co_await std::move(applying);
  if (!applied) {
    g_in_progress.store(false);
    log::error(log::target::kUpdate, "güncelleme hatası: {}", applied.error());
    report.error(applied.error());
    co_return;
  }
  if (request.app.shell) {
    request.app.shell->exit_app(0);
  } else {
    log::error(log::target::kUpdate, "çıkış isteği iletilemedi; süreç kendisi sonlanıyor");
    std::fflush(nullptr);
    std::_Exit(0);
  }
  g_in_progress.store(false);
}

}  // namespace quelbrin::update
