#pragma once
// Random bytes from the system's generator, for secrets (a subnet's seed).

#include <cstdint>
#include <span>

namespace orv::proto {

void fill_random(std::span<std::uint8_t> out);

}  // namespace orv::proto
