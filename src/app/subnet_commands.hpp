#pragma once
// The subnet commands of `orv`, which work on the data root's stores directly (no broker):
// `orv subnet create NAME` makes a subnet with a fresh random seed, and `orv subnet code NAME`
// shows the six-digit pairing code of the current time step and how long it stays valid. A
// broker running on the same data root sees a created subnet at its next admission and its
// next step of the meet, since it reads the store afresh each time.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "store/subnet.hpp"

namespace orv::app {

// Creates `name` in the subnet store at `path` through the store's read-modify-write (its lock,
// the atomic replace), with `seed` and epoch 0. A name already held: "subnet already exists:
// {name}", nothing changed. An empty name, or one with a control character, is refused.
base::Status create_subnet_at(const store::Path& path, std::string_view name, const store::SubnetSeed& seed);

struct SubnetCode {
  std::string code;              // six decimal digits
  std::uint64_t valid_secs = 0;  // until the next step begins, 1 to 30
};

// The code of `name` in the store at `path` at Unix time `now_secs`; "no subnet '{name}'" when
// the store has none, or "subnet '{name}' has no usable seed".
base::Result<SubnetCode> subnet_code_at(const store::Path& path, std::string_view name,
                                        std::uint64_t now_secs);

}  // namespace orv::app
