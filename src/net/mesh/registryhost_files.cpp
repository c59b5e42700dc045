/*
 * Holds the steps behind a re-key eviction: finding a machine's old keys in a parsed registry,
 * dropping their instances, wording the operator's line and replacing a JSON file. The finder's
 * result is the list the remover takes, so the two run in that order on one registry. File
 * replacement goes through a RenameSeam, which lets a caller supply its own rename and sleep.
 */
#include <algorithm>
#include <thread>

#include "net/mesh/peer_text.hpp"
#include "net/mesh/registryhost.hpp"
#include "platform/fs.hpp"

namespace orv::daemon {

namespace {

constexpr int kRenameAttempts = 5;
constexpr std::chrono::milliseconds kFirstRetryDelay{20};

}  // namespace

std::vector<std::string> collect_rekeyed(const net::SubnetRegistry& registry, const Intro& intro,
                                         std::string_view new_key) {
  std::vector<std::string> found;
  for (const auto& [id, instances] : registry.by_id) {
    for (const auto& instance : instances) {
      if (instance.node == new_key) continue;
      // An instance without a label or machine id never matches, so a record that cannot be tied
      // to this machine is left alone.
      if (!instance.node_label || *instance.node_label != intro.label) continue;
      if (!instance.machine_id || *instance.machine_id != intro.machine_id) continue;
      // One key may have several instances; it is reported once, at its first place.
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
    // erase returns the next valid iterator, so the loop must not advance again after dropping an
    // emptied id.
    it = list.empty() ? registry.by_id.erase(it) : std::next(it);
  }
}

std::string rekeyed_line(std::string_view subnet, const Intro& intro, std::string_view old_key,
                         std::string_view new_key) {
  // Label, machine id and subnet name come from peers; keys are read back from files peers fed.
  std::string line = "MACHINE_REKEYED:";
  line += escape_peer_text(subnet);
  line += " machine '";
  line += escape_peer_text(intro.label);
  line += "' (id ";
  line += escape_peer_text(first_chars(intro.machine_id, 8));
  line += "\u2026): last seen as ";
  line += escape_peer_text(first_chars(old_key, 8));
  line += "\u2026, now presents ";
  line += escape_peer_text(first_chars(new_key, 8));
  line += "\u2026 (roster tombstoned \u2014 awareness only, not a block)";
  return line;
}

std::filesystem::path json_temp_path(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  // "alpha.json" becomes "alpha.json.tmp" in the same directory, which keeps the rename within one
  // directory.
  temp.replace_extension("json.tmp");
  return temp;
}

RenameSeam system_rename_seam() {
  return RenameSeam{[](const std::filesystem::path& from, const std::filesystem::path& to) {
                      return platform::rename_path(from, to);
                    },
                    [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

base::Status write_json_atomic(const std::filesystem::path& path, base::ByteView bytes) {
  return write_json_atomic(path, bytes, system_rename_seam());
}

base::Status write_json_atomic(const std::filesystem::path& path, base::ByteView bytes,
                               const RenameSeam& seam) {
  const auto temp = json_temp_path(path);
  // The new contents go to the temporary file first, so the target keeps its old contents until a
  // rename succeeds.
  ORV_TRY(platform::write_file(temp, bytes));
  int code = 0;
  for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
    code = seam.rename(temp, path);
    if (code == 0) return base::ok();
    // The waits are 20, 40, 80 and 160 ms, 300 ms in all; the fifth failure returns at once with
    // its own code and leaves the temporary file in place.
    if (attempt + 1 < kRenameAttempts) seam.sleep(kFirstRetryDelay * (1 << attempt));
  }
  return base::errno_error(code);
}

std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace orv::daemon
