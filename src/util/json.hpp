#pragma once
// JSON as the agent speaks it. `Json` keeps object keys in ascending byte order, so a
// compact dump of a map-built message is the wire form; `OrderedJson` keeps the
// insertion order for records whose key order is declared.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace quelbrin {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace json {

inline constexpr std::size_t kMaxDepth = 128;

// Compact text: no blanks, no line breaks, UTF-8 kept as it is.
std::string compact(const Json& v);
std::string compact(const OrderedJson& v);

// Strict reader for outside input: one JSON value and nothing but white space after it,
// no key twice in one object, nesting at most kMaxDepth deep. Errors are plain texts.
Result<Json> parse_strict(std::string_view text);
Result<OrderedJson> parse_strict_ordered(std::string_view text);

// Keys that occurred more than once, per object (keyed by the object's storage, which
// stays put while the tree grows and when the tree is moved).
using RepeatedKeys = std::map<const Json::object_t*, std::set<std::string>>;

// As parse_strict, except that a key may occur twice in one object: the last value is kept
// and the key is noted in `repeated`, for readers whose own rules decide which repeats count.
Result<Json> parse_keeping_last(std::string_view text, RepeatedKeys& repeated);
// The same reading for text that may be only the start of a longer one.
Result<Json> parse_keeping_last(std::string_view text);

// How `text` reads under parse_keeping_last: one value; the start of one, broken off where
// more text could still complete it; or never one, whatever follows.
enum class Reading { Value, Unfinished, Invalid };
Reading read_as_value(std::string_view text);

// Lenient field readers: the value when the key exists with the right kind, else nothing.
std::optional<std::string> get_string(const Json& obj, std::string_view key);
std::optional<bool> get_bool(const Json& obj, std::string_view key);
std::optional<std::uint32_t> get_u32(const Json& obj, std::string_view key);
std::optional<std::uint64_t> get_u64(const Json& obj, std::string_view key);
std::optional<std::int64_t> get_i64(const Json& obj, std::string_view key);
std::optional<double> get_f64(const Json& obj, std::string_view key);

}  // namespace json
}  // namespace quelbrin
