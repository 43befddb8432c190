#pragma once
#include <string_view>

namespace quelbrin {

// Trims Unicode white space at both ends of UTF-8 text (valid UTF-8 assumed).
std::string_view trim_unicode_space(std::string_view text);

}  // namespace quelbrin
