#pragma once
// UTF-8 text helpers, for the places where the system treats names and environment values as
// text.

#include <string_view>

namespace orv::platform {

// True for well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The text without Unicode white space (White_Space property) at either end. The input must be
// valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace orv::platform
