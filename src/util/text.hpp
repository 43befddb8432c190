#pragma once
#include <string>
#include <string_view>

namespace quelbrin {

// Trims Unicode white space at both ends of UTF-8 text (valid UTF-8 assumed).
std::string_view trim_unicode_space(std::string_view text);

}  // namespace quelbrin

namespace quelbrin {

// The value of the first line of a key file (a desktop entry, a unit file) that starts
// with "key=", trailing blanks and CR removed; empty when no line does.
std::string_view key_file_value(std::string_view text, std::string_view key);
// UTF-8 with every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed part).
std::string utf8_lossy(std::string_view bytes);

}  // namespace quelbrin
