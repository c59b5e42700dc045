#pragma once
// Eviction of a re-keyed machine: when a machine the subnet registry knows comes back under a
// new endpoint key, its old keys are tombstoned in the roster, their instances leave the
// registry file, they join the node's cumulative list of evicted keys, and one line per old
// key tells the operator. Nothing here refuses a peer.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/diag.hpp"
#include "base/result.hpp"
#include "net/registry.hpp"
#include "platform/atomic_replace.hpp"

namespace orv::store {
struct RosterStore;
}

namespace orv::net::mesh {

struct EvictedEntry {
  std::string label;
  std::string machine_id;
  std::string old_key;
  std::string new_key;

  friend bool operator==(const EvictedEntry&, const EvictedEntry&) = default;
};

// The joiner's introduction: its label and machine id.
struct Intro {
  std::string label;
  std::string machine_id;
};

inline constexpr std::string_view EVICT_META_NAME = "repair-evict.meta";

// Reads `<subnet>.json` in `registry_dir`; when it lists instances of the intro's machine under
// other keys, evicts them. A missing or unreadable registry, or a subnet name that is not one
// plain path component, evicts nothing and writes nothing.
std::vector<EvictedEntry> repair_evict(store::RosterStore& roster, std::string_view subnet,
                                       std::string_view new_key, const Intro& intro,
                                       const std::filesystem::path& registry_dir);

// Distinct keys, other than `new_key`, of instances whose label and machine id both equal the
// intro's, in the order found (ids ascending, instances in list order).
std::vector<std::string> collect_rekeyed(const net::SubnetRegistry& registry, const Intro& intro,
                                         std::string_view new_key);

// Removes every instance under one of `keys`, and every id left with no instance.
void remove_instances(net::SubnetRegistry& registry, const std::vector<std::string>& keys);

// The operator's line for one evicted key.
base::DiagLine rekeyed_line(std::string_view subnet, const Intro& intro, std::string_view old_key,
                            std::string_view new_key);

// The temporary name of a target: its extension replaced by "json.tmp".
std::filesystem::path json_temp_path(const std::filesystem::path& target);

// Replaces a registry file (platform::replace_file): writes the temporary file and forces it to
// the device, then renames it over the target in up to 5 attempts, sleeping 20, 40, 80 and
// 160 ms between them; after the last failure the temporary file stays.
base::Status write_json_atomic(const std::filesystem::path& path, base::ByteView bytes,
                               const platform::RenameOps& ops = platform::system_rename_ops());

// Milliseconds since 1970-01-01 UTC; 0 for a clock set before that.
std::uint64_t now_unix_ms();

}  // namespace orv::net::mesh
