// The strict JSON reader every outside message goes through, in its four forms. Besides
// not crashing, the forms must agree: a value the strict reader takes, the lenient one
// takes the same and calls it whole; its compact text reads back as the same value; and
// every start of it is either a value or unfinished, never invalid (the input channel's
// piece joiner relies on that).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/json.hpp"

namespace json = quelbrin::json;

namespace {

void check_prefixes(std::string_view text) {
  // Three starts, where a cut most often lands: the middle, one short, and a quarter in.
  for (std::size_t n : {text.size() / 2, text.size() - 1, text.size() / 4}) {
    if (n < text.size() && json::read_as_value(text.substr(0, n)) == json::Reading::Invalid) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const json::Reading reading = json::read_as_value(text);

  json::RepeatedKeys repeated;
  auto lenient = json::parse_keeping_last(text, repeated);
  if (lenient.ok() != (reading == json::Reading::Value)) std::abort();

  auto strict = json::parse_strict(text);
  if (strict) {
    if (!lenient || *lenient != *strict || !repeated.empty()) std::abort();
    auto again = json::parse_strict(json::compact(*strict));
    if (!again || *again != *strict) std::abort();
    check_prefixes(text);
  } else if (lenient && repeated.empty()) {
    // Only a repeated key sets the two apart.
    std::abort();
  }

  auto ordered = json::parse_strict_ordered(text);
  if (ordered.ok() != strict.ok()) std::abort();
  if (ordered) {
    auto again = json::parse_strict_ordered(json::compact(*ordered));
    if (!again || *again != *ordered) std::abort();
  }

  if (lenient && lenient->is_object()) {
    // The lenient field readers on whatever kinds the keys hold.
    for (const char* key : {"t", "type", "id", "x", "size"}) {
      (void)json::get_string(*lenient, key);
      (void)json::get_bool(*lenient, key);
      (void)json::get_u32(*lenient, key);
      (void)json::get_u64(*lenient, key);
      (void)json::get_i64(*lenient, key);
      (void)json::get_f64(*lenient, key);
    }
  }
  return 0;
}
