#pragma once
// Lowercase hexadecimal, as keys and seeds are shown and stored.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace orv::base {

std::string hex_encode(ByteView bytes);

// Accepts either case. Errors (invalid-data): "Invalid character 'g' at position 3",
// "Odd number of digits".
Result<Bytes> hex_decode(std::string_view text);

// Decodes exactly out.size() bytes; any other length is "Invalid string length".
Status hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace orv::base
