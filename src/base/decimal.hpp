#pragma once
// Decimal numbers as configuration values and store files write them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orv::base {

// The whole text as an optional "+" and one or more ASCII digits that fit 64 bits; anything
// else (blanks, other signs, empty text, overflow) is none.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

}  // namespace orv::base
