#include "update/release.hpp"

#include <fmt/format.h>

#include "core/record_reader.hpp"
#include "platform/system.hpp"
#include "signaling/protocol.hpp"
#include "update/apply.hpp"
#include "update/blocking.hpp"
#include "update/version.hpp"
#include "util/log.hpp"

namespace quelbrin::update {

namespace {

// The answer is a few hundred bytes; this only bounds what a broken server can send.
constexpr std::size_t kMaxAnswer = 1u << 20;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

Result<Latest> parse_latest(std::string_view text) {
  auto doc = records::parse_document(text);
  if (!doc) return std::move(doc).take_error();
  const Json& v = doc->root;
  Latest r;
  if (v.is_array()) {
    if (v.size() < 3 || v.size() > 4)
      return make_error(fmt::format("invalid length {}, expected 3 or 4 elements", v.size()));
    if (Status s = records::assign(r.version, records::req_string(v[0])); !s) return std::move(s).take_error();
    if (Status s = records::assign(r.url, records::req_string(v[1])); !s) return std::move(s).take_error();
    if (Status s = records::assign(r.sha256, records::req_string(v[2])); !s) return std::move(s).take_error();
    if (v.size() == 4)
      if (Status s = records::assign(r.size, records::opt_u64(v[3])); !s) return std::move(s).take_error();
    return r;
  }
  if (!v.is_object()) return records::invalid_type(v, "struct Latest");
  if (Status s = records::no_repeated_fields(*doc, v, {"version", "url", "sha256", "size"}); !s) return std::move(s).take_error();
  if (Status s = records::require_fields(v, {"version", "url", "sha256"}); !s) return std::move(s).take_error();
  if (Status s = records::assign(r.version, records::req_string(v["version"])); !s) return std::move(s).take_error();
  if (Status s = records::assign(r.url, records::req_string(v["url"])); !s) return std::move(s).take_error();
  if (Status s = records::assign(r.sha256, records::req_string(v["sha256"])); !s) return std::move(s).take_error();
  if (v.contains("size"))
    if (Status s = records::assign(r.size, records::opt_u64(v["size"])); !s) return std::move(s).take_error();
  return r;
}

std::string release_check_url(std::string_view signaling_url) {
  std::string base(signaling_url);
  replace_all(base, "wss://", "https://");
  replace_all(base, "ws://", "http://");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/agent-releases/latest?platform=" + platform::kPlatformWord;
}

boost::asio::awaitable<void> check_for_update(UpdateDeps& deps, UpdateRequest request) {
  http::Request get;
  get.url = release_check_url(request.signaling_url);
  get.user_agent = kUserAgent;
  get.time_limit = kCheckTimeLimit;
  if (Status s = http::check_destination(get.url); !s) {
    log::warn(log::target::kUpdate, "güncelleme kontrolü: {}", s.error());
    co_return;
  }
  http::Client* client = deps.http.get();
  auto asking = on_blocking_pool(request.app, [client, &get] { return http::get_whole(*client, get, kMaxAnswer); });
  auto reply = co_await std::move(asking);
  if (!reply) {
    log::warn(log::target::kUpdate, "güncelleme kontrolü: {}", reply.error());
    co_return;
  }
  if (reply->status == 404) {
    log::debug(log::target::kUpdate, "yayınlanmış agent sürümü yok ({})", platform::kPlatformWord);
    co_return;
  }
  if (reply->status < 200 || reply->status > 299) {
    log::warn(log::target::kUpdate, "güncelleme kontrolü: HTTP {}", http::status_text(reply->status));
    co_return;
  }
  auto latest = parse_latest(reply->body);
  if (!latest) {
    log::warn(log::target::kUpdate, "güncelleme kontrolü: {}", latest.error());
    co_return;
  }
  if (!signaling::valid_release_version(latest->version)) {
    log::warn(log::target::kUpdate, "güncelleme kontrolü: geçersiz sürüm metni ({} bayt)", latest->version.size());
    co_return;
  }
  if (!is_newer_version(latest->version, request.own_version)) {
    log::info(log::target::kUpdate, "güncelleme yok (local={} remote={} plat={})", request.own_version,
              log::outside(latest->version), platform::kPlatformWord);
    co_return;
  }
  UpdateOffer offer{latest->version, latest->url, latest->sha256, latest->size, false};
  auto applying = apply_update(deps, std::move(request), std::move(offer));
  co_await std::move(applying);
}

}  // namespace quelbrin::update
