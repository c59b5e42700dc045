/*
 * Shares an endpoint's loopback addresses between processes through files, one for each published
 * entry, named by endpoint id, process id and a counter. Writer and reader both take the directory
 * from lookup_dir, so they meet only if their environment leads both to the same place. The
 * LookupEntry that publish returns owns its file and removes it when destroyed. What a dead
 * process left behind is removed by the next lookup_local for that id.
 */
#include "quic/lookup.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/atomic_replace.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process_ids.hpp"

namespace orv::quic::detail {

namespace {

// A directory we may trust: ours, a real directory, closed to everyone else.
bool private_dir(const std::string& path, bool create) {
  // The result is ignored because the check below decides, whether the directory is new or was
  // already there.
  if (create) (void)platform::make_dir(path, platform::SECRET_DIR_MODE);
  return platform::is_private_dir(path);
}

base::Result<std::string> lookup_dir() {
  // A directory set here is final: if it isn't private the lookup fails, whereas an unusable
  // XDG_RUNTIME_DIR falls through to /tmp.
  if (auto dir = platform::env_raw("ORV_QUIC_LOOKUP_DIR"); dir && !dir->empty()) {
    if (private_dir(*dir, true)) return *dir;
    return base::other_error("address lookup directory is not private: " + *dir);
  }
  if (auto xdg = platform::env_raw("XDG_RUNTIME_DIR"); xdg && xdg->starts_with('/')) {
    if (platform::is_own_dir(*xdg)) {
      std::string dir = *xdg + "/orv-quic";
      if (private_dir(dir, true)) return dir;
    }
  }
  std::string dir = "/tmp/orv-quic-" + std::to_string(platform::current_user_id());
  if (private_dir(dir, true)) return dir;
  return base::other_error("address lookup directory is not private: " + dir);
}

std::atomic<unsigned> g_counter{0};

}  // namespace

base::Result<LookupEntry> LookupEntry::publish(const EndpointId& id, const std::vector<IpAddr>& addrs) {
  auto dir = lookup_dir();
  if (!dir) return std::move(dir).error();
  std::string name =
      id_hex(id) + "." + std::to_string(platform::current_process_id()) + "." + std::to_string(g_counter++);
  std::string path = *dir + "/" + name;
  std::string text;
  for (const auto& a : addrs)
    if (a.address().is_loopback()) text += ip_addr_text(a) + "\n";
  // An entry is read again only while its process lives: it needs no sync, and its name is
  // this process's alone, so a refused rename is not tried again.
  platform::ReplaceOptions options;
  // In the same directory, so the rename stays on one file system; the ".tmp-" start keeps a
  // half-written file from matching the id prefix lookup_local scans for.
  options.temp = *dir + "/.tmp-" + name;
  options.file = platform::WriteOptions{.mode = platform::SECRET_FILE_MODE, .no_follow = true};
  if (auto replaced = platform::replace_file(path, base::as_bytes(text), options); !replaced.ok())
    return base::Error{replaced.error().kind, "address lookup: " + replaced.error().message};
  return LookupEntry(std::move(path));
}

void LookupEntry::withdraw() {
  // Empty after a default construction, a move or an earlier withdraw: there is no file to remove.
  if (path_.empty()) return;
  (void)platform::remove_path(path_);
  path_.clear();
}

std::vector<IpAddr> lookup_local(const EndpointId& id) {
  std::vector<IpAddr> out;
  auto dir = lookup_dir();
  if (!dir) return out;
  std::string prefix = id_hex(id) + ".";
  for (const std::string& name : platform::dir_entry_names(*dir)) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string path = *dir + "/" + name;
    // "<id>.<pid>.<n>": an entry whose process is gone is stale and removed.
    auto rest = name.substr(prefix.size());
    auto dot = rest.find('.');
    // For "4711.0" this reads 4711; text that is no number gives 0 and counts as stale.
    long pid = std::strtol(rest.substr(0, dot).c_str(), nullptr, 10);
    if (pid <= 0 || platform::process_gone(pid)) {
      (void)platform::remove_path(path);
      continue;
    }
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      auto ip = parse_ip_addr(line);
      if (ip && ip->address().is_loopback()) {
        bool dup = false;
        for (auto& have : out) dup = dup || have == *ip;
        if (!dup) out.push_back(*ip);
      }
    }
  }
  return out;
}

}  // namespace orv::quic::detail
