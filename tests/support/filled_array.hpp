#pragma once
// A fixed-size byte array with every byte set to one value: keys, nonces and tags for tests
// that need distinct but predictable bytes.

#include <array>
#include <cstddef>
#include <cstdint>

namespace orv::testsupport {

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t value) {
  std::array<std::uint8_t, N> out{};
  out.fill(value);
  return out;
}

}  // namespace orv::testsupport
