#include "proto/random.hpp"

#include <sodium.h>

#include "base/diag.hpp"

namespace orv::proto {

void fill_random(std::span<std::uint8_t> out) {
  // Idempotent and thread-safe; fails only when the random source is unusable.
  static const bool sodium_ready = sodium_init() >= 0;
  if (!sodium_ready) base::fatal("libsodium could not be initialised (no usable random source)");
  randombytes_buf(out.data(), out.size());
}

}  // namespace orv::proto
