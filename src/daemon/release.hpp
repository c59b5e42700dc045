#pragma once
// Digest and hexadecimal helpers shared by the daemon's identity code.

#include <string>

#include "base/bytes.hpp"

namespace orv::daemon {

// Lowercase hexadecimal, two characters per byte, high nibble first.
std::string hex_lower(base::ByteView bytes);

// SHA-256 of the bytes as 64 lowercase hexadecimal characters.
std::string sha256_hex(base::ByteView bytes);

}  // namespace orv::daemon
