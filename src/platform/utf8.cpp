#include "platform/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace orv::platform {

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  auto continuation = [&](std::size_t k) { return k < n && (at(k) & 0xc0) == 0x80; };
  while (i < n) {
    std::uint8_t b = at(i);
    if (b < 0x80) {
      ++i;
    } else if (b >= 0xc2 && b <= 0xdf) {
      if (!continuation(i + 1)) return false;
      i += 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      if (!continuation(i + 1) || !continuation(i + 2)) return false;
      std::uint8_t b1 = at(i + 1);
      if (b == 0xe0 && b1 < 0xa0) return false;   // overlong
      if (b == 0xed && b1 >= 0xa0) return false;  // surrogate
      i += 3;
    } else if (b >= 0xf0 && b <= 0xf4) {
      if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return false;
      std::uint8_t b1 = at(i + 1);
      if (b == 0xf0 && b1 < 0x90) return false;   // overlong
      if (b == 0xf4 && b1 >= 0x90) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace orv::platform
