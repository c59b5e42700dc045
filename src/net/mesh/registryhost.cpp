#include "net/mesh/registryhost.hpp"

#include <set>

#include "base/diag.hpp"
#include "base/json.hpp"
#include "net/mesh/peer_text.hpp"
#include "platform/fs.hpp"
#include "store/perch.hpp"
#include "store/roster.hpp"

namespace orv::daemon {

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
  const std::vector<std::string> sorted(keys.begin(), keys.end());
  auto text = base::dump_json_pretty(base::write_json(sorted));
  if (!text.ok()) return;
  // The eviction has been recorded in the roster already; a lost meta write only loses history.
  (void)write_json_atomic(path, base::as_bytes(*text));
}

}  // namespace

std::vector<EvictedEntry> repair_evict(store::RosterStore& roster, std::string_view subnet,
                                       std::string_view new_key, const Intro& intro,
                                       const std::filesystem::path& registry_dir) {
  // The name becomes a file name: anything but one plain component could reach outside the
  // registry directory.
  if (!store::is_path_component(subnet)) {
    base::diag_line("registry: subnet name '" + escape_peer_text(subnet) +
                    "' is not a plain file name; no re-key eviction for it");
    return {};
  }
  const auto registry_path = registry_dir / (std::string(subnet) + ".json");
  auto text = platform::read_file(registry_path);
  if (!text.ok()) return {};
  auto registry = net::parse_registry(*text);
  if (!registry.ok()) return {};

  const auto stale = collect_rekeyed(*registry, intro, new_key);
  if (stale.empty()) return {};

  std::vector<EvictedEntry> evicted;
  for (const auto& old_key : stale) {
    const std::string stamp = std::to_string(now_unix_ms());
    store::add_tombstone(roster, subnet, old_key, stamp);
    base::diag_line(rekeyed_line(subnet, intro, old_key, new_key));
    evicted.push_back(EvictedEntry{intro.label, intro.machine_id, old_key, std::string(new_key)});
  }

  remove_instances(*registry, stale);
  if (auto out = net::registry_text(*registry); out.ok()) {
    (void)write_json_atomic(registry_path, base::as_bytes(*out));
  }

  const auto meta_path = registry_dir / std::string(kEvictMetaName);
  auto keys = load_evicted(meta_path);
  keys.insert(stale.begin(), stale.end());
  save_evicted(meta_path, keys);
  return evicted;
}

}  // namespace orv::daemon
