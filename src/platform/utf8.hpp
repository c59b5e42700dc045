#pragma once
// UTF-8 validity, for the places where the system treats names and environment values as text.

#include <string_view>

namespace orv::platform {

// True for well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace orv::platform
