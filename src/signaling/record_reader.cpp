#include "signaling/record_reader.hpp"

#include <exception>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace quelbrin::records {

namespace {

class DocumentSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit DocumentSax(Document& doc) : doc_(doc) {}

  std::string error;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    Json* obj = stack_.back();
    if (obj->contains(k)) doc_.repeated[obj->get_ptr<const Json::object_t*>()].insert(k);
    pending_key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }
  Json* insert(Json v) {
    if (stack_.empty()) {
      doc_.root = std::move(v);
      return &doc_.root;
    }
    Json* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    auto& slot = (*parent)[pending_key_];
    forget(slot);  // a repeated key drops the earlier value, whose storage may be reused
    slot = std::move(v);
    return &slot;
  }
  void forget(const Json& old) {
    if (doc_.repeated.empty()) return;
    if (old.is_object()) doc_.repeated.erase(old.get_ptr<const Json::object_t*>());
    if (old.is_structured()) {
      for (const auto& child : old) forget(child);
    }
  }
  bool put(Json v) {
    insert(std::move(v));
    return true;
  }
  bool open(Json v) {
    if (stack_.size() >= json::kMaxDepth) return fail(fmt::format("nesting deeper than {}", json::kMaxDepth));
    stack_.push_back(insert(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Document& doc_;
  std::vector<Json*> stack_;
  string_t pending_key_;
};

}  // namespace

bool Document::repeated_in(const Json& obj, const std::string& key) const {
  if (!obj.is_object()) return false;
  auto it = repeated.find(obj.get_ptr<const Json::object_t*>());
  return it != repeated.end() && it->second.count(key) != 0;
}

Result<Document> parse_document(std::string_view text) {
  Document doc;
  DocumentSax sax(doc);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return make_error(ex.what());
  }
  if (!ok) return make_error(sax.error.empty() ? std::string("invalid JSON") : sax.error);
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

}  // namespace quelbrin::records
