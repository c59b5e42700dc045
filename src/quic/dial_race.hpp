#pragma once
// Internal: a dial that races its addresses, on the endpoint's strand. The first address is
// tried at once and each next one when the one before has failed or has had ATTEMPT_STAGGER to
// answer, whichever comes first, so a dead address costs a quarter second rather than the
// dial's bound; the first handshake confirmed wins and the other attempts are closed. When
// the plan asks for the local-network lookup, the addresses it finds join the race as they
// arrive. The whole dial, lookup included, ends within the plan's bound.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "quic/op.hpp"
#include "quic/types.hpp"

namespace orv::quic::detail {

struct ConnCore;
struct EndpointCore;

inline constexpr std::chrono::milliseconds ATTEMPT_STAGGER{250};
// The longest a dial waits for the local-network lookup's first answer (at most half its bound).
inline constexpr std::chrono::milliseconds LOOKUP_WAIT{5000};

using DialResult = base::Result<std::shared_ptr<ConnCore>>;

struct DialPlan {
  EndpointId id{};
  std::string alpn;
  std::vector<IpAddr> addrs;  // known at the start, tried in this order
  bool lookup = false;        // also ask the local network (the endpoint must have its lookup)
  std::chrono::milliseconds bound{10'000};
};

// Starts the dial; completes `caller` with the winning connection or the last failure.
// Cancelling the caller's operation ends every attempt.
void start_dial(const std::shared_ptr<EndpointCore>& ep, DialPlan plan, WaiterPtr<DialResult> caller);

}  // namespace orv::quic::detail
