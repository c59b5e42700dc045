#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding) with a strict decoder: canonical padding,
// zero unused bits in the last symbol, nothing outside the alphabet.

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace orv::base {

std::string b64_encode(ByteView bytes);

// Errors are invalid-data with one of: "Invalid symbol {byte}, offset {offset}.",
// "Invalid input length: {n}", "Invalid last symbol {byte}, offset {offset}.", "Invalid padding".
Result<Bytes> b64_decode(std::string_view text);

}  // namespace orv::base
