#include "core/record_reader.hpp"

#include <limits>

#include <fmt/format.h>

namespace quelbrin::records {

bool Document::repeated_in(const Json& obj, const std::string& key) const {
  if (!obj.is_object()) return false;
  auto it = repeated.find(obj.get_ptr<const Json::object_t*>());
  return it != repeated.end() && it->second.count(key) != 0;
}

Result<Document> parse_document(std::string_view text) {
  Document doc;
  auto root = json::parse_keeping_last(text, doc.repeated);
  if (!root) return std::move(root).take_error();
  doc.root = std::move(*root);
  return doc;
}

std::string kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Error invalid_type(const Json& v, std::string_view expected) {
  return make_error(fmt::format("invalid type: {}, expected {}", kind_name(v), expected));
}

Result<std::optional<std::string>> opt_string(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return invalid_type(v, "a string");
  return std::optional<std::string>(v.get<std::string>());
}

Result<std::optional<bool>> opt_bool(const Json& v) {
  if (v.is_null()) return std::optional<bool>();
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return std::optional<bool>(v.get<bool>());
}

Result<std::optional<std::int32_t>> opt_i32(const Json& v) {
  if (v.is_null()) return std::optional<std::int32_t>();
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(hi)) return make_error(fmt::format("invalid value: integer `{}`, expected i32", n));
    return std::optional<std::int32_t>(static_cast<std::int32_t>(n));
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < lo || n > hi) return make_error(fmt::format("invalid value: integer `{}`, expected i32", n));
    return std::optional<std::int32_t>(static_cast<std::int32_t>(n));
  }
  return invalid_type(v, "i32");
}

Result<std::optional<std::uint64_t>> opt_u64(const Json& v) {
  if (v.is_null()) return std::optional<std::uint64_t>();
  if (v.is_number_unsigned()) return std::optional<std::uint64_t>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return make_error(fmt::format("invalid value: integer `{}`, expected u64", v.get<std::int64_t>()));
  return invalid_type(v, "u64");
}

Result<std::string> req_string(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<bool> req_bool(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

Result<std::uint32_t> req_u32(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max())
      return make_error(fmt::format("invalid value: integer `{}`, expected u32", n));
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0) return make_error(fmt::format("invalid value: integer `{}`, expected u32", n));
    return static_cast<std::uint32_t>(n);  // not reached: nlohmann keeps non-negatives unsigned
  }
  return invalid_type(v, "u32");
}

Status no_repeated_fields(const Document& doc, const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (doc.repeated_in(obj, key)) return make_error(fmt::format("duplicate field `{}`", key));
  }
  return {};
}

Status require_fields(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (!obj.contains(key)) return make_error(fmt::format("missing field `{}`", key));
  }
  return {};
}

}  // namespace quelbrin::records
