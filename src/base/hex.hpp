#pragma once
// Lowercase hexadecimal, as keys and seeds are shown and stored.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace orv::base {

// Two lowercase digits per byte, high digit first.
std::string hex_encode(ByteView bytes);
// The same digits appended to `out`, for text that escapes single bytes.
void append_hex(std::string& out, ByteView bytes);

// True when every character is a lowercase hexadecimal digit (so also for the empty text).
bool is_lower_hex(std::string_view text);

// Accepts either case. Errors (invalid-data): "Invalid character 'g' at position 3",
// "Odd number of digits".
Result<Bytes> hex_decode(std::string_view text);

// Decodes exactly out.size() bytes; any other length is "Invalid string length".
Status hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace orv::base
