#pragma once
// The joiner's side of the pairing ceremony: it claims a step, proves the code through SPAKE2
// with key confirmation and, once the member accepts, takes in the subnet's seed, epoch and
// roster. Only the last step changes the caller's stores; nothing is written to disk here.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "net/byte_stream.hpp"
#include "net/pairing/totp.hpp"
#include "net/pairing/wire.hpp"
#include "proto/identity.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"

namespace orv::net::pairing {

struct InitiatorParams {
  proto::PublicKey own_key;
  std::string subnet;
  std::string code;
  std::uint64_t now = 0;       // ceremony clock, Unix seconds
  std::uint64_t step_lag = 0;  // 1 to try the step before the current one
  std::optional<Intro> intro;
};

// How long the joiner, holding the Seed, waits for the member's end of stream.
inline constexpr std::chrono::seconds SEED_END_WAIT{5};

// The step the joiner claims: now's step minus the lag, never below 0.
inline std::uint64_t initiator_step(std::uint64_t now, std::uint64_t lag) {
  const std::uint64_t step = step_of(now).step;
  return step > lag ? step - lag : 0;
}

// Stores the received seed (an existing record of that name is kept as it is) and merges the
// received members and tombstones under the subnet's name.
base::Status store_received_seed(const std::string& subnet, const SeedFrame& seed,
                                 store::SubnetStore& subnets, store::RosterStore& roster);
void merge_seed_roster(store::RosterStore& roster, const std::string& subnet,
                       const store::RosterStore& received);

// Runs the ceremony on an open stream. `responder_id` is the connection's remote endpoint id.
asio::awaitable<base::Status> run_initiator(net::ByteStream& stream, proto::KeyBytes responder_id,
                                            InitiatorParams p, store::SubnetStore& subnets,
                                            store::RosterStore& roster);

// The same on a connection: opens the stream ("open_bi: {}") and takes the responder's id.
template <class Conn>
asio::awaitable<base::Status> run_initiator_on(Conn& conn, InitiatorParams p, store::SubnetStore& subnets,
                                               store::RosterStore& roster) {
  auto bi = co_await conn.open_bi();
  if (!bi.ok()) co_return pairing_io_error("open_bi: " + bi.error().message);
  net::BiByteStream stream(std::move(bi).value());
  co_return co_await run_initiator(stream, remote_key_bytes(conn), std::move(p), subnets, roster);
}

}  // namespace orv::net::pairing
