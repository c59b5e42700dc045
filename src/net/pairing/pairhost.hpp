#pragma once
// The pairing host: the pairing side of a network host. It answers incoming pairing
// connections one ceremony at a time (recording each joiner in the roster and the registry),
// runs the joiner's side for the broker's "pair-join" command (finding a member directly or
// through the rendezvous meet), and keeps this machine's meet endpoints up for every attached
// subnet at every step of the ceremony clock.
//
// The host calls four entry points: make_pairing_guard once at start, handle_pair_connection
// for every accepted "orv-core/pair/0" connection, spawn_meet_publisher once at start, and
// pair_join_blocking from a broker thread (broker/pair_join_reply.hpp turns its outcome into
// the "pair-joined" reply). The joiner side and the meet publisher have headers of their own
// (pairhost_join.hpp, pairhost_meet.hpp), included here so that the host needs this one only.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "net/endpoint.hpp"
#include "net/pairing/error.hpp"
#include "net/pairing/ntp.hpp"
#include "net/pairing/pairhost_join.hpp"
#include "net/pairing/pairhost_meet.hpp"
#include "net/pairing/ratelimit.hpp"
#include "net/pairing/wire.hpp"
#include "proto/identity.hpp"
#include "quic/endpoint.hpp"
#include "store/attachment.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"

namespace orv::net::pairing {

// ---- joiner-side failure ---------------------------------------------------------------

// Why a join failed, for the "pair-joined" reply's class and retry hint. A join error without
// this detail is of class "other" and its message is the whole story.
struct PairJoinError {
  enum class Kind { NoSeedHolder, WrongCode, Refused, UnknownSubnet, ClockSkew };
  Kind kind = Kind::NoSeedHolder;
  std::optional<std::uint64_t> retry_secs;  // Refused: none when the responder was busy

  friend bool operator==(const PairJoinError&, const PairJoinError&) = default;
};

// "no seed-holder found: {text}"
base::Error join_no_seed_holder(std::string_view text);
// "pairing confirmation failed (wrong code?)"
base::Error join_wrong_code();
// "rate-limited — retry in {secs}s", or "responder busy with another ceremony" without secs
base::Error join_refused(std::optional<std::uint64_t> secs);
// "responder holds no subnet '{name}'"
base::Error join_unknown_subnet(std::string_view name);
// "TOTP step rejected — check this machine's clock"
base::Error join_clock_skew();
// The `class` of the "pair-joined" reply: "no-seed-holder", "wrong-code", ..., "other".
std::string_view pair_join_class(const base::Error& error);

// The joiner's error for a failed ceremony; an I/O or protocol fault keeps only its own text.
base::Error to_pair_join_error(const base::Error& pairing_error);

// ---- responder side --------------------------------------------------------------------

inline constexpr std::chrono::seconds PAIR_CEREMONY_TIMEOUT{60};
inline constexpr std::chrono::seconds PAIR_CLOSE_WAIT{10};
// A connection must show its Hello within this bound before it may take the guard.
inline constexpr std::chrono::seconds PAIR_HELLO_WAIT{10};
inline constexpr std::uint64_t PAIR_BUSY_CODE = 1;
inline constexpr std::string_view PAIR_BUSY_REASON = "pairing busy";

// A host's ceremony clock follows its bind: a loopback-only host pairs with nobody off this
// machine and reads the bare system clock; every other host the corrected one.
net::pairing::CeremonyClock ceremony_clock_for(net::BindMode bind);
// The same judged from a bound endpoint: uncorrected when every socket is on loopback.
net::pairing::CeremonyClock ceremony_clock_of(const quic::Endpoint& endpoint);

// One ceremony at a time per host; holding the mutex also gives the limiter to the ceremony.
struct PairingGuardState {
  PairingGuardState(const base::Executor& ex, net::pairing::CeremonyClock c) : mutex(ex), clock(c) {}
  base::AsyncMutex mutex;
  net::pairing::RateLimiter limiter;
  net::pairing::CeremonyClock clock;  // the host's, for every ceremony it answers
};
using PairingGuard = std::shared_ptr<PairingGuardState>;
PairingGuard make_pairing_guard(const base::Executor& ex, net::pairing::CeremonyClock clock = {});

// Runs the responder ceremony for one accepted pairing connection; every outcome ends in one
// standard-error line or in the connection being closed.
asio::awaitable<void> handle_pair_connection(quic::Connection conn, proto::PublicKey own_key,
                                             PairingGuard guard);

std::string peer_id_hex(const quic::Connection& conn);
std::optional<base::Json> remote_addr_json(const quic::Connection& conn);
void save_peer_addr(const quic::Connection& conn, std::string_view key);
void own_roster_entries(store::RosterStore& roster, const std::vector<store::SubnetRecord>& subnets,
                        std::string_view own_key_hex, const net::pairing::CeremonyClock& clock = {});
void record_joiner(store::RosterStore& roster, std::string_view subnet, std::string_view joiner_key,
                   const std::optional<net::pairing::Intro>& intro, const quic::Connection& conn,
                   const net::pairing::CeremonyClock& clock = {});

}  // namespace orv::net::pairing
