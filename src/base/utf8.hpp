#pragma once
// UTF-8 text helpers, for the places where the system treats bytes from files, peers,
// children and the environment as text: one reading of well-formed UTF-8 for all of them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace orv::base {

// True for well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The offset of the first byte that does not belong to a well-formed UTF-8 sequence, if any.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at `at`, or 0 when none
// does.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at);

// The code point of the well-formed sequence of `length` bytes at `at`.
char32_t utf8_code_point(std::string_view bytes, std::size_t at, std::size_t length);

// The bytes as text, each ill-formed UTF-8 sequence replaced by U+FFFD (one replacement per
// maximal ill-formed subpart).
std::string utf8_lossy(ByteView bytes);

// The text without Unicode white space (White_Space property) at either end. The input must be
// valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace orv::base
