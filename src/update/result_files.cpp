#include "update/result_files.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "core/record_reader.hpp"
#include "signaling/protocol.hpp"
#include "util/log.hpp"

namespace quelbrin::update {

namespace {

struct ApplyResult {
  std::string version;
  bool ok = false;
  std::string error;
};

std::optional<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

Result<ApplyResult> parse_apply_result(std::string_view text) {
  auto doc = records::parse_document(text);
  if (!doc) return std::move(doc).take_error();
  const Json& v = doc->root;
  ApplyResult r;
  if (v.is_array()) {
    if (v.size() < 2 || v.size() > 3) return make_error(fmt::format("invalid length {}, expected 2 or 3 elements", v.size()));
    if (auto s = records::assign(r.version, records::req_string(v[0])); !s) return std::move(s).take_error();
    if (auto s = records::assign(r.ok, records::req_bool(v[1])); !s) return std::move(s).take_error();
    if (v.size() == 3)
      if (auto s = records::assign(r.error, records::req_string(v[2])); !s) return std::move(s).take_error();
    return r;
  }
  if (!v.is_object()) return records::invalid_type(v, "struct ApplyResult");
  if (Status s = records::no_repeated_fields(*doc, v, {"version", "ok", "error"}); !s) return std::move(s).take_error();
  if (Status s = records::require_fields(v, {"version", "ok"}); !s) return std::move(s).take_error();
  if (auto s = records::assign(r.version, records::req_string(v["version"])); !s) return std::move(s).take_error();
  if (auto s = records::assign(r.ok, records::req_bool(v["ok"])); !s) return std::move(s).take_error();
  if (v.contains("error"))
    if (auto s = records::assign(r.error, records::req_string(v["error"])); !s) return std::move(s).take_error();
  return r;
}

std::string_view strip_bom_and_trim(std::string_view s) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (s.substr(0, kBom.size()) == kBom) s.remove_prefix(kBom.size());
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::uint32_t read_update_failure_count(const std::filesystem::path& dir, std::string_view version) {
  auto text = read_text(dir / kUpdateFailuresFile);
  if (!text) return 0;
  auto parsed = json::parse_strict(*text);
  if (!parsed || json::get_string(*parsed, "version") != std::optional<std::string>(version)) return 0;
  return json::get_u32(*parsed, "count").value_or(0);
}

void report_pending_update_result(const std::filesystem::path& dir, std::string_view device_id,
                                  std::string_view own_version, const SignalSender& tx) {
  const auto path = dir / kUpdateResultFile;
  auto text = read_text(path);
  if (!text) {
    log::debug(log::target::kUpdate, "bekleyen güncelleme sonucu yok ({})", path.string());
    return;
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);  // consumed even when unreadable

  const std::string_view trimmed = strip_bom_and_trim(*text);
  auto result = parse_apply_result(trimmed);
  if (!result) {
    // What the script left says more than the reader's complaint about it.
    log::warn(log::target::kUpdate, "update-result.json okunamadı: {}", trimmed);
    return;
  }
  if (result->ok && result->version == own_version) {
    log::info(log::target::kUpdate, "güncelleme doğrulandı: v{}", log::outside(result->version));
    std::filesystem::remove(dir / kUpdateFailuresFile, ec);
    update_status_message(tx, device_id, "done", 100, result->version, std::nullopt);
    return;
  }
  const std::string error = result->ok ? fmt::format("betik başarılı dedi ama sürüm hâlâ v{} (beklenen v{})",
                                                     own_version, result->version)
                                       : result->error;
  const std::uint32_t n = read_update_failure_count(dir, result->version) + 1;
  std::filesystem::create_directories(dir, ec);
  {
    Json record = Json::object();
    record["count"] = n;
    record["version"] = result->version;
    std::ofstream out(dir / kUpdateFailuresFile, std::ios::binary | std::ios::trunc);
    out << json::compact(record);
  }
  log::error(log::target::kUpdate, "güncelleme uygulanamadı ({}/{}): {}", n, kMaxUpdateAttempts, error);
  update_status_message(tx, device_id, "error", 0, result->version,
                        fmt::format("uygulanamadı ({}/{}): {} — ayrıntı: {}", n, kMaxUpdateAttempts, error,
                                    (dir / kUpdateLogFile).string()));
}

}  // namespace quelbrin::update
