/*
 * Retires the old keys of a machine that returns under a new one. repair_evict drives the work: it
 * reads the subnet's registry, asks collect_rekeyed for the stale keys, tombstones each in the
 * roster, then rewrites the registry without them and adds them to the cumulative list of evicted
 * keys. The roster comes first because the two file writes are best effort and their results are
 * ignored. Every key shown to the operator is escaped and shortened first.
 */
#include "net/mesh/rekey_eviction.hpp"

#include <algorithm>
#include <set>

#include "base/diag.hpp"
#include "base/json.hpp"
#include "net/mesh/peer_text.hpp"
#include "platform/fs.hpp"
#include "store/perch.hpp"
#include "store/roster.hpp"

namespace orv::net::mesh {

namespace {

// Every key ever evicted on this node; a missing or damaged file counts as none.
std::set<std::string> load_evicted(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text.ok()) return {};
  auto json = base::parse_json(*text);
  if (!json.ok()) return {};
  auto keys = base::read_json<std::vector<std::string>>(*json);
  if (!keys.ok()) return {};
  return std::set<std::string>(keys->begin(), keys->end());
}

void save_evicted(const std::filesystem::path& path, const std::set<std::string>& keys) {
  // The set is already ordered and free of duplicates, so the same keys give the same array
  // whatever order they were evicted in.
  const std::vector<std::string> sorted(keys.begin(), keys.end());
  auto text = base::dump_json_pretty(base::write_json(sorted));
  if (!text.ok()) return;
  // The eviction has been recorded in the roster already; a lost meta write only loses history.
  (void)write_json_atomic(path, base::as_bytes(*text));
}

}  // namespace

// Returns one entry per stale key, in the order collect_rekeyed found them. An empty result means
// that nothing was changed, while a non-empty one does not promise that either file was written.
std::vector<EvictedEntry> repair_evict(store::RosterStore& roster, std::string_view subnet,
                                       std::string_view new_key, const Intro& intro,
                                       const std::filesystem::path& registry_dir) {
  // The name becomes a file name: anything but one plain component could reach outside the
  // registry directory.
  if (!store::is_path_component(subnet)) {
    base::diag_line(
        "REGISTRY_SUBNET_NAME_REFUSED: ",
        "subnet name '" + escape_peer_text(subnet) + "' is not a plain file name; no re-key eviction for it");
    return {};
  }
  const auto registry_path = registry_dir / (std::string(subnet) + ".json");
  auto text = platform::read_file(registry_path);
  if (!text.ok()) return {};
  auto registry = net::parse_registry(*text);
  if (!registry.ok()) return {};

  const auto stale = collect_rekeyed(*registry, intro, new_key);
  // Leaving here keeps the common case, a machine with its known key, free of file writes.
  if (stale.empty()) return {};

  std::vector<EvictedEntry> evicted;
  for (const auto& old_key : stale) {
    const std::string stamp = std::to_string(now_unix_ms());
    // The tombstone is recorded before the registry loses the instance. If the registry write
    // below fails, the file still lists the old key, and the next introduction of this machine
    // finds it again.
    store::add_tombstone(roster, subnet, old_key, stamp);
    base::diag_line(rekeyed_line(subnet, intro, old_key, new_key));
    evicted.push_back(EvictedEntry{intro.label, intro.machine_id, old_key, std::string(new_key)});
  }

  remove_instances(*registry, stale);
  // A registry that cannot be turned into text leaves the file as it was; the evicted keys are
  // still added to the list below.
  if (auto out = net::registry_text(*registry); out.ok()) {
    (void)write_json_atomic(registry_path, base::as_bytes(*out));
  }

  const auto meta_path = registry_dir / std::string(EVICT_META_NAME);
  // The list is read, extended and written back whole, so it grows over calls; a key already in it
  // is not added twice.
  auto keys = load_evicted(meta_path);
  keys.insert(stale.begin(), stale.end());
  save_evicted(meta_path, keys);
  return evicted;
}

namespace {

constexpr int REGISTRY_RENAME_ATTEMPTS = 5;

// 20 ms after the first refusal, doubling after each next one.
std::uint32_t registry_retry_delay_ms(std::uint32_t attempt) { return 20u << (attempt - 1); }

}  // namespace

std::vector<std::string> collect_rekeyed(const net::SubnetRegistry& registry, const Intro& intro,
                                         std::string_view new_key) {
  std::vector<std::string> found;
  for (const auto& [id, instances] : registry.by_id) {
    for (const auto& instance : instances) {
      // The machine's present key is no sign of a re-key, and evicting it would tombstone the peer
      // that is just joining.
      if (instance.node == new_key) continue;
      // Both label and machine id must be present and equal. Two machines that share only the
      // label "node" are therefore not taken for each other.
      if (!instance.node_label || *instance.node_label != intro.label) continue;
      if (!instance.machine_id || *instance.machine_id != intro.machine_id) continue;
      if (std::find(found.begin(), found.end(), instance.node) == found.end()) found.push_back(instance.node);
    }
  }
  return found;
}

void remove_instances(net::SubnetRegistry& registry, const std::vector<std::string>& keys) {
  for (auto it = registry.by_id.begin(); it != registry.by_id.end();) {
    auto& list = it->second;
    std::erase_if(list, [&](const net::Instance& instance) {
      return std::find(keys.begin(), keys.end(), instance.node) != keys.end();
    });
    // Exactly one of the two branches moves the iterator: erase hands back the next element,
    // std::next steps over an id that still has instances.
    it = list.empty() ? registry.by_id.erase(it) : std::next(it);
  }
}

base::DiagLine rekeyed_line(std::string_view subnet, const Intro& intro, std::string_view old_key,
                            std::string_view new_key) {
  // Label, machine id and subnet name come from peers; keys are read back from files peers fed.
  std::string line = escape_peer_text(subnet);
  line += " machine '";
  line += escape_peer_text(intro.label);
  line += "' (id ";
  line += escape_peer_text(first_chars(intro.machine_id, 8));
  line += "\u2026): last seen as ";
  // Eight characters are enough to recognise a key in the log; the full keys are in the
  // EvictedEntry that repair_evict returns.
  line += escape_peer_text(first_chars(old_key, 8));
  line += "\u2026, now presents ";
  line += escape_peer_text(first_chars(new_key, 8));
  line += "\u2026 (roster tombstoned \u2014 awareness only, not a block)";
  return {"MACHINE_REKEYED:", std::move(line)};
}

std::filesystem::path json_temp_path(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp.replace_extension("json.tmp");
  return temp;
}

base::Status write_json_atomic(const std::filesystem::path& path, base::ByteView bytes,
                               const platform::RenameOps& ops) {
  platform::ReplaceOptions options;
  options.temp = json_temp_path(path);
  // A registry file left empty by a crash would read as an empty registry.
  options.file.sync = true;
  // The delay function counts attempts from 1: attempt 3 gives 20 << 2 = 80 ms. An attempt of 0
  // would wrap around to an invalid shift count.
  options.retry = {REGISTRY_RENAME_ATTEMPTS, nullptr, registry_retry_delay_ms};
  options.keep_temp_on_failure = true;
  return platform::replace_file(path, bytes, options, ops);
}

std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Without this test a clock set before 1970 would turn a negative count into a huge unsigned
  // stamp.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace orv::net::mesh
