#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding) with a strict decoder: canonical padding,
// zero unused bits in the last symbol, nothing outside the alphabet.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace orv::base {

std::string b64_encode(ByteView bytes);

// The length of the encoding of `size` bytes.
constexpr std::size_t b64_encoded_size(std::size_t size) { return (size + 2) / 3 * 4; }

// Writes the encoding of `bytes` at `out`, which has room for b64_encoded_size(bytes.size())
// characters, and returns the end of what it wrote: for building a frame around the text
// without a second copy.
char* b64_encode_to(ByteView bytes, char* out);

// Errors are invalid-data with one of: "Invalid symbol {byte}, offset {offset}.",
// "Invalid input length: {n}", "Invalid last symbol {byte}, offset {offset}.", "Invalid padding".
Result<Bytes> b64_decode(std::string_view text);

}  // namespace orv::base
