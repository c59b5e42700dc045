#pragma once
// The pairing host's joiner side, for the broker's "pair-join" command: find a member that
// holds the subnet's seed (directly or through the rendezvous meet), run the ceremony and keep
// what it gave.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "net/endpoint.hpp"
#include "net/pairing/ntp.hpp"
#include "quic/endpoint.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"

namespace orv::net::pairing {

// ---- joiner side -----------------------------------------------------------------------

inline constexpr std::chrono::seconds PAIR_RUN_TIMEOUT{60};
inline constexpr std::chrono::milliseconds PAIR_RETRY_PAUSE{1200};
inline constexpr std::chrono::seconds RENDEZVOUS_SEARCH_BOUND{75};
inline constexpr std::chrono::milliseconds RENDEZVOUS_RETRY_PAUSE{500};
inline constexpr std::string_view ROTATED_CODE_LINE =
    "(code had just rotated — accepted against the previous step)";

asio::awaitable<base::Result<std::string>> pair_join(quic::Endpoint endpoint, std::string subnet,
                                                     std::string code,
                                                     std::optional<net::PeerAddress> responder);
// Runs pair_join on `rt` and waits for it; not from a runtime worker.
base::Result<std::string> pair_join_blocking(base::Runtime& rt, const quic::Endpoint& endpoint,
                                             const std::string& subnet, const std::string& code,
                                             const std::optional<net::PeerAddress>& responder);

asio::awaitable<base::Result<quic::Connection>> connect_responder(quic::Endpoint endpoint, std::string subnet,
                                                                  std::optional<net::PeerAddress> responder,
                                                                  net::pairing::CeremonyClock clock = {});
void record_responder(store::RosterStore& roster, std::string_view subnet, const quic::Connection& conn,
                      const net::pairing::CeremonyClock& clock = {});

// Takes the seed received for `received.name` into `subnets`. A subnet not held yet is added;
// one held under the same seed is kept; one held under another seed takes the received seed
// only when its epoch is newer (the old seed becomes the previous one), otherwise the join
// fails rather than report success while keeping a seed the responder does not use.
base::Status adopt_received_subnet(store::SubnetStore& subnets, const store::SubnetRecord& received);

}  // namespace orv::net::pairing
