#include "util/json.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

namespace quelbrin::json {

std::string compact(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string compact(const OrderedJson& v) {
  return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

namespace {

// Builds the DOM itself so that duplicate keys and excessive depth are seen while
// parsing, before anything is overwritten. Without `repeated` a duplicate key is an error;
// with it the later value wins and the key is noted there.
template <class J>
class StrictSax {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;
  using Repeats = std::map<const typename J::object_t*, std::set<std::string>>;

  explicit StrictSax(Repeats* repeated = nullptr) : repeated_(repeated) {}

  J root;
  std::string error;
  // Set when the reader ran out of text: more of it could still make a value.
  bool ran_out = false;

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(J::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    J* obj = stack_.back();
    if (obj->contains(k)) {
      if (!repeated_) return fail(fmt::format("duplicate key \"{}\"", k));
      (*repeated_)[obj->template get_ptr<const typename J::object_t*>()].insert(k);
    }
    pending_key_ = std::move(k);
    return true;
  }
  // `position` counts the characters read, the end of the text included as one more.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (error.empty()) error = ex.what();
    ran_out = position > text_size_;
    return false;
  }
  void set_text_size(std::size_t n) { text_size_ = n; }

 private:
  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }
  J* insert(J v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    J* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    auto& slot = (*parent)[pending_key_];
    forget(slot);  // a repeated key drops the earlier value, whose storage may be reused
    slot = std::move(v);
    return &slot;
  }
  void forget(const J& old) {
    if (!repeated_ || repeated_->empty()) return;
    if (old.is_object()) repeated_->erase(old.template get_ptr<const typename J::object_t*>());
    if (old.is_structured()) {
      for (const auto& child : old) forget(child);
    }
  }
  bool put(J v) {
    insert(std::move(v));
    return true;
  }
  bool open(J v) {
    if (stack_.size() >= kMaxDepth) return fail(fmt::format("nesting deeper than {}", kMaxDepth));
    stack_.push_back(insert(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Repeats* repeated_;
  std::size_t text_size_ = 0;
  std::vector<J*> stack_;
  string_t pending_key_;
};

template <class J>
bool run_sax(std::string_view text, StrictSax<J>& sax) {
  sax.set_text_size(text.size());
  try {
    return J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& ex) {
    if (sax.error.empty()) sax.error = ex.what();
    return false;
  }
}

template <class J>
Result<J> parse_with(std::string_view text, typename StrictSax<J>::Repeats* repeated = nullptr) {
  StrictSax<J> sax(repeated);
  if (!run_sax(text, sax)) return make_error(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  return std::move(sax.root);
}

template <class T>
std::optional<T> get_unsigned(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(v);
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(v);
  }
  return std::nullopt;
}

}  // namespace

Result<Json> parse_strict(std::string_view text) { return parse_with<Json>(text); }
Result<OrderedJson> parse_strict_ordered(std::string_view text) {
  return parse_with<OrderedJson>(text);
}
Result<Json> parse_keeping_last(std::string_view text, RepeatedKeys& repeated) {
  RepeatedKeys seen;
  auto parsed = parse_with<Json>(text, &seen);
  if (parsed) repeated = std::move(seen);
  return parsed;
}

Result<Json> parse_keeping_last(std::string_view text) {
  RepeatedKeys ignored;
  return parse_with<Json>(text, &ignored);
}

Reading read_as_value(std::string_view text) {
  RepeatedKeys ignored;
  StrictSax<Json> sax(&ignored);
  if (run_sax(text, sax)) return Reading::Value;
  // Too deep stays too deep, and a wrong character stays wrong, whatever is appended.
  return sax.ran_out ? Reading::Unfinished : Reading::Invalid;
}

std::optional<std::string> get_string(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> get_bool(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::uint32_t> get_u32(const Json& obj, std::string_view key) {
  return get_unsigned<std::uint32_t>(obj, key);
}
std::optional<std::uint64_t> get_u64(const Json& obj, std::string_view key) {
  return get_unsigned<std::uint64_t>(obj, key);
}

std::optional<std::int64_t> get_i64(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

std::optional<double> get_f64(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace quelbrin::json
