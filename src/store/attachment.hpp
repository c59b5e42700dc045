#pragma once
// The subnets this node is detached from: they stay in the subnet store but take no part in
// pairing. Only read here; a file put in place by other means is honoured.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "store/subnet.hpp"

namespace orv::store {

using Path = std::filesystem::path;

struct AttachmentStore {
  std::set<std::string> detached;  // exact names, sorted by bytes; a repeat counts once

  friend bool operator==(const AttachmentStore&, const AttachmentStore&) = default;
};

// The file's own shape: `detached` as the array it is written as.
struct AttachmentFile {
  std::vector<std::string> detached;
};

constexpr auto json_record(const AttachmentFile*) {
  using namespace base::json;
  return record("AttachmentStore", field("detached", &AttachmentFile::detached, with_default));
}

base::Result<AttachmentStore> parse_attachment(std::string_view text);

AttachmentStore load_attachment();
// Missing, unreadable or unparsable: the empty store (nothing detached).
AttachmentStore load_attachment_at(const Path& path);
bool is_detached(const AttachmentStore& store, std::string_view name);
// Removes every detached subnet, keeping the order of the others.
void retain_attached(const AttachmentStore& store, std::vector<SubnetRecord>& subnets);
void retain_attached(const AttachmentStore& store, SubnetStore& subnets);

}  // namespace orv::store
