#pragma once
// What a network host keeps of a stream it received: the payload bytes in the stream's ring
// now, found through the host's own tables, for tests of how much the host retains and when it
// lets go. A stream the host does not know holds none.

#include <cstddef>
#include <cstdint>

#include "nethost/nethost.hpp"
#include "nethost/nethost_internal.hpp"
#include "nethost/nethost_ring.hpp"

namespace orv::testsupport {

inline std::size_t ring_bytes(nethost::NetHost& host, std::uint64_t stream_id) {
  auto record = nethost::internal_tables(host).find_stream(stream_id);
  if (!record) return 0;
  return record->ring->ring.with([](nethost::StreamRing& ring) {
    std::size_t n = 0;
    for (const auto& entry : ring.entries()) n += entry.bytes.size();
    return n;
  });
}

}  // namespace orv::testsupport
