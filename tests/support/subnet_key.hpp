#pragma once
// A subnet key for the membership tests: a name, its seed as text and an epoch, with no
// previous seed.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.hpp"
#include "net/mesh/membership.hpp"

namespace orv::testsupport {

inline net::mesh::SubnetKey key(std::string name, std::string seed, std::uint64_t epoch) {
  return net::mesh::SubnetKey{std::move(name), base::to_bytes(seed), epoch, std::nullopt};
}

}  // namespace orv::testsupport
