#pragma once
// Strict reading of small fixed records (the discovery answer, the preferred relay) from
// outside text. Unlike json::parse_strict it accepts a key twice: the record readers decide,
// because only a key the record lists is an error when repeated; any other key is skipped
// whatever it holds.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace quelbrin::records {

struct Document {
  Json root;
  // The value kept for a repeated key is the last one.
  json::RepeatedKeys repeated;

  bool repeated_in(const Json& obj, const std::string& key) const;
};

// One JSON value, white space only after it, nesting at most json::kMaxDepth deep.
Result<Document> parse_document(std::string_view text);

// Field access with the reading rules of these records. Each returns the error text of the
// first rule broken. `kind` errors read "invalid type: {found}, expected {wanted}".
std::string kind_name(const Json& v);
Error invalid_type(const Json& v, std::string_view expected);

// nullopt = absent or null (for optional fields); errors for any other kind.
Result<std::optional<std::string>> opt_string(const Json& v);
Result<std::optional<bool>> opt_bool(const Json& v);
Result<std::optional<std::int32_t>> opt_i32(const Json& v);
Result<std::optional<std::uint64_t>> opt_u64(const Json& v);
Result<std::string> req_string(const Json& v);
Result<bool> req_bool(const Json& v);
Result<std::uint32_t> req_u32(const Json& v);

// Moves what `read` holds into `out`, or gives its error.
template <class T, class R>
Status assign(T& out, R read) {
  if (!read) return std::move(read).take_error();
  out = std::move(*read);
  return {};
}

// "duplicate field `k`" for the first of `keys` given twice in `obj`.
Status no_repeated_fields(const Document& doc, const Json& obj, std::initializer_list<const char*> keys);
// "missing field `k`" for the first of `keys` that `obj` lacks.
Status require_fields(const Json& obj, std::initializer_list<const char*> keys);

}  // namespace quelbrin::records
