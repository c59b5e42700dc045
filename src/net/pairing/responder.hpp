#pragma once
// The member's side of the pairing ceremony: it learns the subnet and claimed step from the
// joiner's Hello, checks the subnet, the rate limit and the step window, derives the code of
// the claimed step from the subnet's seed, runs SPAKE2 with key confirmation and, only once
// the joiner's tag verifies, hands over the seed, the epoch and the subnet's roster.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "net/byte_stream.hpp"
#include "net/pairing/ratelimit.hpp"
#include "net/pairing/totp.hpp"
#include "net/pairing/wire.hpp"
#include "proto/identity.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"

namespace orv::net::pairing {

struct JoinerInfo {
  std::string pubkey_hex;  // the connection's peer key, not anything the joiner claimed
  std::string subnet;
  std::optional<Intro> intro;
  friend bool operator==(const JoinerInfo&, const JoinerInfo&) = default;
};

// The member's ceremony on an accepted stream. `joiner_id` is the connection's remote
// endpoint id. The limiter learns the outcome of every ceremony that passed its check.
asio::awaitable<base::Result<JoinerInfo>> accept_responder(net::ByteStream& stream, proto::KeyBytes joiner_id,
                                                           proto::PublicKey own_key,
                                                           const store::SubnetStore& subnets,
                                                           const store::RosterStore& roster,
                                                           RateLimiter& limiter, std::uint64_t now);

// The same on a connection: accepts the joiner's stream ("accept_bi: {}").
template <class Conn>
asio::awaitable<base::Result<JoinerInfo>> accept_responder_on(Conn& conn, proto::PublicKey own_key,
                                                              const store::SubnetStore& subnets,
                                                              const store::RosterStore& roster,
                                                              RateLimiter& limiter, std::uint64_t now) {
  auto bi = co_await conn.accept_bi();
  if (!bi.ok()) co_return pairing_io_error("accept_bi: " + bi.error().message);
  net::BiByteStream stream(std::move(bi).value());
  co_return co_await accept_responder(stream, remote_key_bytes(conn), own_key, subnets, roster, limiter, now);
}

}  // namespace orv::net::pairing
