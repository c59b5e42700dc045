/*
 * Maps op ids to result ids under one mutex, handing out copies.
 */
#include "nethost/nethost_op_ids.hpp"

namespace orv::nethost {

std::optional<std::uint64_t> OpIds::find(std::uint64_t op_id) const {
  base::MutexLock lock(mutex_);
  auto it = ids_.find(op_id);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

void OpIds::record(std::uint64_t op_id, std::uint64_t id) {
  base::MutexLock lock(mutex_);
  // Recording an op id again replaces its earlier id.
  ids_[op_id] = id;
}

}  // namespace orv::nethost
