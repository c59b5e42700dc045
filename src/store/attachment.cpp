/*
 * Reads the list of detached subnet names into a set and filters subnet records against it.
 * Loading hands parse_attachment to the shared JSON store loader, and both filters rest on the
 * exact name match in is_detached.
 */
#include "store/attachment.hpp"

#include "store/perch.hpp"
#include "store/store_file.hpp"

namespace orv::store {

base::Result<AttachmentStore> parse_attachment(std::string_view text) {
  ORV_TRY_ASSIGN(AttachmentFile file, base::parse_record<AttachmentFile>(text, store_parse_options()));
  AttachmentStore store;
  store.detached.insert(file.detached.begin(), file.detached.end());
  return store;
}

AttachmentStore load_attachment() { return load_attachment_at(attachment_path()); }

AttachmentStore load_attachment_at(const Path& path) { return load_json_store(path, parse_attachment); }

bool is_detached(const AttachmentStore& store, std::string_view name) {
  // The set's default comparator takes no string_view, hence the temporary string.
  return store.detached.find(std::string(name)) != store.detached.end();
}

void retain_attached(const AttachmentStore& store, std::vector<SubnetRecord>& subnets) {
  std::erase_if(subnets, [&](const SubnetRecord& record) { return is_detached(store, record.name); });
}

void retain_attached(const AttachmentStore& store, SubnetStore& subnets) {
  retain_attached(store, subnets.subnets);
}

}  // namespace orv::store
