#include "core/relay_records.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "core/record_reader.hpp"
#include "core/whole_file.hpp"
#include "util/env.hpp"
#include "util/json.hpp"

namespace quelbrin {

namespace {

using records::Document;

// Looks a listed key up in an object: nothing when absent, an error when it was repeated.
struct Field {
  const Json* value = nullptr;
};

Result<Field> field(const Document& doc, const Json& obj, const std::string& key) {
  if (doc.repeated_in(obj, key)) return make_error(fmt::format("duplicate field `{}`", key));
  auto it = obj.find(key);
  if (it == obj.end()) return Field{};
  return Field{&*it};
}

Error missing(std::string_view key) { return make_error(fmt::format("missing field `{}`", key)); }

Error bad_length(std::size_t n, std::string_view record, std::string_view expected) {
  return make_error(fmt::format("invalid length {}, expected {} {}", n, record, expected));
}

const Json kNull = Json(nullptr);

#define TRY_ASSIGN(lhs, expr)              \
  do {                                     \
    auto r_ = (expr);                      \
    if (!r_) return std::move(r_).take_error(); \
    lhs = std::move(*r_);                  \
  } while (0)

Result<RelayEntry> read_entry(const Document& doc, const Json& v) {
  RelayEntry e;
  if (v.is_array()) {
    if (v.size() != 6) return bad_length(v.size(), "struct RelayEntry", "with 6 elements");
    TRY_ASSIGN(e.id, records::opt_string(v[0]));
    TRY_ASSIGN(e.host, records::opt_string(v[1]));
    TRY_ASSIGN(e.region, records::opt_string(v[2]));
    TRY_ASSIGN(e.priority, records::opt_i32(v[3]));
    TRY_ASSIGN(e.signaling, records::opt_string(v[4]));
    TRY_ASSIGN(e.discovery, records::opt_string(v[5]));
    return e;
  }
  if (!v.is_object()) return records::invalid_type(v, "struct RelayEntry");
  struct Text {
    const char* key;
    std::optional<std::string> RelayEntry::*member;
  };
  for (const Text& t : {Text{"id", &RelayEntry::id}, Text{"host", &RelayEntry::host},
                        Text{"region", &RelayEntry::region}, Text{"signaling", &RelayEntry::signaling},
                        Text{"discovery", &RelayEntry::discovery}}) {
    Field f;
    TRY_ASSIGN(f, field(doc, v, t.key));
    if (f.value) TRY_ASSIGN(e.*t.member, records::opt_string(*f.value));
  }
  Field p;
  TRY_ASSIGN(p, field(doc, v, "priority"));
  if (p.value) TRY_ASSIGN(e.priority, records::opt_i32(*p.value));
  return e;
}

Result<std::vector<RelayEntry>> read_entries(const Document& doc, const Json& v) {
  if (!v.is_array()) return records::invalid_type(v, "a sequence");
  std::vector<RelayEntry> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    RelayEntry e;
    TRY_ASSIGN(e, read_entry(doc, item));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

Result<DiscoveryResponse> parse_discovery_response(std::string_view text) {
  Document doc;
  TRY_ASSIGN(doc, records::parse_document(text));
  const Json& v = doc.root;
  DiscoveryResponse r;
  if (v.is_array()) {
    if (v.size() != 4) return bad_length(v.size(), "struct DiscoveryResponse", "with 4 elements");
    TRY_ASSIGN(r.version, records::req_u32(v[0]));
    TRY_ASSIGN(r.signaling, records::opt_string(v[1]));
    TRY_ASSIGN(r.tls_insecure, records::opt_bool(v[2]));
    TRY_ASSIGN(r.relays, read_entries(doc, v[3]));
    return r;
  }
  if (!v.is_object()) return records::invalid_type(v, "struct DiscoveryResponse");

  Field version, signaling, insecure, insecure_alias, relays;
  TRY_ASSIGN(version, field(doc, v, "version"));
  TRY_ASSIGN(signaling, field(doc, v, "signaling"));
  TRY_ASSIGN(insecure, field(doc, v, "tlsInsecure"));
  TRY_ASSIGN(insecure_alias, field(doc, v, "tls_insecure"));
  TRY_ASSIGN(relays, field(doc, v, "relays"));
  if (doc.repeated_in(v, "tls_insecure") || (insecure.value && insecure_alias.value))
    return make_error("duplicate field `tlsInsecure`");
  if (!version.value) return missing("version");
  if (!relays.value) return missing("relays");
  TRY_ASSIGN(r.version, records::req_u32(*version.value));
  if (signaling.value) TRY_ASSIGN(r.signaling, records::opt_string(*signaling.value));
  if (const Json* ins = insecure.value ? insecure.value : insecure_alias.value)
    TRY_ASSIGN(r.tls_insecure, records::opt_bool(*ins));
  TRY_ASSIGN(r.relays, read_entries(doc, *relays.value));
  return r;
}

Result<PreferredRelay> parse_preferred_relay(std::string_view text) {
  Document doc;
  TRY_ASSIGN(doc, records::parse_document(text));
  const Json& v = doc.root;
  PreferredRelay p;
  if (v.is_array()) {
    if (v.size() < 2 || v.size() > 4) return bad_length(v.size(), "struct PreferredRelay", "with 2 to 4 elements");
    TRY_ASSIGN(p.id, records::req_string(v[0]));
    TRY_ASSIGN(p.signaling, records::req_string(v[1]));
    if (v.size() > 2) TRY_ASSIGN(p.host, records::opt_string(v[2]));
    if (v.size() > 3) TRY_ASSIGN(p.tls_insecure, records::req_bool(v[3]));
    return p;
  }
  if (!v.is_object()) return records::invalid_type(v, "struct PreferredRelay");
  Field id, signaling, host, insecure;
  TRY_ASSIGN(id, field(doc, v, "id"));
  TRY_ASSIGN(signaling, field(doc, v, "signaling"));
  TRY_ASSIGN(host, field(doc, v, "host"));
  TRY_ASSIGN(insecure, field(doc, v, "tlsInsecure"));
  if (!id.value) return missing("id");
  if (!signaling.value) return missing("signaling");
  TRY_ASSIGN(p.id, records::req_string(*id.value));
  TRY_ASSIGN(p.signaling, records::req_string(*signaling.value));
  if (host.value) TRY_ASSIGN(p.host, records::opt_string(*host.value));
  if (insecure.value) TRY_ASSIGN(p.tls_insecure, records::req_bool(*insecure.value));
  return p;
}

std::optional<PreferredRelay> load_preferred_relay(const std::filesystem::path& config_dir) {
  std::ifstream in(config_dir / kPreferredRelayFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !env::is_valid_utf8(text)) return std::nullopt;
  auto parsed = parse_preferred_relay(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string preferred_relay_file_text(const PreferredRelay& relay) {
  auto str = [](const std::string& s) { return json::compact(Json(s)); };
  std::string out = "{\n  \"id\": " + str(relay.id);
  out += ",\n  \"signaling\": " + str(relay.signaling);
  out += ",\n  \"host\": " + (relay.host ? str(*relay.host) : std::string("null"));
  out += ",\n  \"tlsInsecure\": ";
  out += relay.tls_insecure ? "true" : "false";
  out += "\n}";
  return out;
}

std::string preferred_relay_json(const PreferredRelay& relay) {
  OrderedJson o;
  o["id"] = relay.id;
  o["signaling"] = relay.signaling;
  o["host"] = relay.host ? OrderedJson(*relay.host) : OrderedJson(nullptr);
  o["tlsInsecure"] = relay.tls_insecure;
  return json::compact(o);
}

Status save_preferred_relay(const std::filesystem::path& config_dir, const PreferredRelay& relay) {
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  if (ec) return make_error(ec.message());
  // Replaced whole: a crash mid-write would otherwise leave a torn file, and the agent
  // would fall back to discovery on its next start.
  return files::replace_file(config_dir / kPreferredRelayFile, preferred_relay_file_text(relay), 0666);
}

std::string serialize_relay_status(std::vector<RelayStatus> list) {
  OrderedJson arr = OrderedJson::array();
  for (RelayStatus& s : list) {
    OrderedJson o;
    o["id"] = std::move(s.id);
    o["host"] = std::move(s.host);
    o["region"] = std::move(s.region);
    o["signaling"] = std::move(s.signaling);
    o["latencyMs"] = s.latency_ms ? OrderedJson(*s.latency_ms) : OrderedJson(nullptr);
    o["reachable"] = s.reachable;
    arr.push_back(std::move(o));
  }
  return json::compact(arr);
}

std::optional<RelayStatus> next_reachable_relay(RelayCursor& cursor) {
  while (cursor.pos_ < cursor.list_->size()) {
    const RelayStatus& s = (*cursor.list_)[cursor.pos_++];
    if (s.reachable) return s;
  }
  return std::nullopt;
}

}  // namespace quelbrin
