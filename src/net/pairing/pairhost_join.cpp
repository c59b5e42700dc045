// The joiner's side: find a member that holds the subnet's seed, run the ceremony (once more
// against the previous step when the code may just have rotated), and keep what it gave.

#include "net/pairing/pairhost_join.hpp"

#include <utility>

#include "base/diag.hpp"
#include "net/mesh/machineid.hpp"
#include "net/pairing/initiator.hpp"
#include "net/pairing/meet.hpp"
#include "net/pairing/ntp.hpp"
#include "net/pairing/pairhost.hpp"
#include "net/pairing/totp.hpp"

namespace orv::net::pairing {

namespace pairing = net::pairing;

namespace {

// A responder that is in another ceremony closes the connection before any frame; the
// initiator only sees the stream end, so the close itself tells the two apart.
bool closed_as_busy(const quic::Connection& conn) {
  const std::optional<quic::CloseInfo> info = conn.close_info();
  return info && info->kind == quic::CloseInfo::Kind::ApplicationClose && info->code == PAIR_BUSY_CODE &&
         info->reason == PAIR_BUSY_REASON;
}

bool is_failure(const base::Error& error, pairing::PairingError::Kind kind) {
  const pairing::PairingError* failure = base::detail_of<pairing::PairingError>(error);
  return failure != nullptr && failure->kind == kind;
}

base::Error run_failure(const base::Error& error, const quic::Connection& conn) {
  if ((is_failure(error, pairing::PairingError::Kind::Io) ||
       is_failure(error, pairing::PairingError::Kind::Protocol)) &&
      closed_as_busy(conn))
    return join_refused(std::nullopt);
  return to_pair_join_error(error);
}

struct RunParams {
  pairing::CeremonyClock clock;
  std::string subnet;
  std::string code;
  proto::PublicKey own_key;
  std::optional<pairing::Intro> intro;
  std::uint64_t lag = 0;
};

// One ceremony under its bound. The seed lands in `received` (a store of its own, so that a
// subnet already held here is compared with it instead of silently kept).
asio::awaitable<std::optional<base::Status>> run_once(quic::Connection& conn, const RunParams& rp,
                                                      store::SubnetStore& received,
                                                      store::RosterStore& roster) {
  pairing::InitiatorParams p;
  p.own_key = rp.own_key;
  p.subnet = rp.subnet;
  p.code = rp.code;
  p.now = rp.clock.now();
  p.step_lag = rp.lag;
  p.intro = rp.intro;
  co_return co_await base::with_timeout(PAIR_RUN_TIMEOUT,
                                        pairing::run_initiator_on(conn, std::move(p), received, roster));
}

}  // namespace

base::Status adopt_received_subnet(store::SubnetStore& subnets, const store::SubnetRecord& received) {
  store::SubnetRecord* held = store::find_subnet(subnets, received.name);
  if (held == nullptr) {
    subnets.subnets.push_back(received);
    return {};
  }
  if (held->seed_hex == received.seed_hex) return {};
  if (received.epoch > held->epoch) {
    held->prev_seed_hex = held->seed_hex;
    held->seed_hex = received.seed_hex;
    held->epoch = received.epoch;
    return {};
  }
  return base::other_error("subnet '" + received.name + "' is already held here under another seed (epoch " +
                           std::to_string(held->epoch) + "; the responder's is epoch " +
                           std::to_string(received.epoch) + "); nothing was changed");
}

void record_responder(store::RosterStore& roster, std::string_view subnet, const quic::Connection& conn,
                      const pairing::CeremonyClock& clock) {
  const std::string key = peer_id_hex(conn);
  std::optional<base::Json> addr = remote_addr_json(conn);
  if (!addr) return;
  for (auto& m : roster.members) {
    if (m.subnet == subnet && m.pubkey_hex == key) {
      m.address = std::move(addr);
      return;
    }
  }
  store::RosterEntry entry;
  entry.pubkey_hex = key;
  entry.subnet = std::string(subnet);
  entry.address = std::move(addr);
  entry.last_seen = std::to_string(clock.now());
  entry.lease_epoch = 0;
  (void)store::upsert_member(roster, std::move(entry));
}

asio::awaitable<base::Result<quic::Connection>> connect_responder(quic::Endpoint endpoint, std::string subnet,
                                                                  std::optional<net::PeerAddress> responder,
                                                                  pairing::CeremonyClock clock) {
  if (responder) {
    auto dialed = co_await net::connect_endpoint(endpoint, *responder, std::string(pairing::PAIR_ALPN));
    if (!dialed.ok()) {
      co_return join_no_seed_holder(dialed.error().message);
    }
    co_return std::move(dialed).value();
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const std::uint64_t step = pairing::step_of(clock.now()).step;
    auto met = co_await pairing::meet_join(endpoint, subnet, step);
    if (met.ok()) co_return std::move(met).value();
    if (std::chrono::steady_clock::now() - start >= RENDEZVOUS_SEARCH_BOUND)
      co_return join_no_seed_holder(met.error().message);
    if (!co_await base::sleep_for(RENDEZVOUS_RETRY_PAUSE)) co_return join_no_seed_holder(met.error().message);
  }
}

asio::awaitable<base::Result<std::string>> pair_join(quic::Endpoint endpoint, std::string subnet,
                                                     std::string code,
                                                     std::optional<net::PeerAddress> responder) {
  // Store files are read and written on the runtime's blocking thread, not on a worker.
  const auto [label, mid] = co_await base::run_blocking([] {
    return std::pair{store::machine_label(), mesh::machine_id()};
  });

  RunParams rp;
  rp.clock = ceremony_clock_of(endpoint);
  rp.subnet = subnet;
  rp.code = std::move(code);
  if (label && mid) rp.intro = pairing::Intro{*label, *mid};

  auto first = co_await connect_responder(endpoint, subnet, responder, rp.clock);
  if (!first.ok()) co_return std::move(first).error();
  quic::Connection conn = std::move(first).value();
  rp.own_key = net::endpoint_public_key(endpoint);

  // What the ceremony hands over is kept apart and applied to the stores only at the end,
  // each under its lock, to the files as they are then: a join that ran meanwhile from the
  // same data root keeps its subnet and roster entries.
  store::SubnetStore received;
  store::RosterStore received_roster;
  std::optional<base::Status> run = co_await run_once(conn, rp, received, received_roster);
  if (!run)
    co_return base::other_error("ceremony exceeded " + std::to_string(PAIR_RUN_TIMEOUT.count()) + "s");
  if (!run->ok()) {
    if (!is_failure(run->error(), pairing::PairingError::Kind::Auth))
      co_return run_failure(run->error(), conn);
    // The code may belong to the step that just ended: try once more against it.
    const base::Error kept = join_wrong_code();
    conn = quic::Connection{};
    (void)co_await base::sleep_for(PAIR_RETRY_PAUSE);
    auto second = co_await connect_responder(endpoint, subnet, responder, rp.clock);
    if (!second.ok()) co_return kept;
    conn = std::move(second).value();
    received = store::SubnetStore{};
    received_roster = store::RosterStore{};
    rp.lag = 1;
    run = co_await run_once(conn, rp, received, received_roster);
    if (!run || !run->ok()) co_return kept;
    base::diag_line("PAIR_JOIN_CODE_ROTATED: ", ROTATED_CODE_LINE);
  }

  const std::string responder_key = peer_id_hex(conn);
  const store::SubnetRecord* got = store::find_subnet(received, subnet);
  std::optional<base::Error> kept_apart;
  store::SubnetStore subnets;
  base::Status saved = co_await base::run_blocking([&] {
    save_peer_addr(conn, responder_key);
    return store::update_subnets([&](store::SubnetStore& current) -> base::Status {
      if (got != nullptr) {
        auto adopted = adopt_received_subnet(current, *got);
        if (!adopted.ok()) {
          kept_apart = std::move(adopted).error();
          return base::other_error("subnet kept as it was");
        }
      }
      subnets = current;
      return base::ok();
    });
  });
  if (kept_apart) co_return std::move(*kept_apart);
  if (!saved.ok()) co_return base::other_error("seed save: " + saved.error().message);

  const std::string own_hex = proto::public_key_hex(rp.own_key);
  saved = co_await base::run_blocking([&] {
    return store::update_roster([&](store::RosterStore& current) {
      pairing::merge_seed_roster(current, subnet, received_roster);
      record_responder(current, subnet, conn, rp.clock);
      own_roster_entries(current, subnets.subnets, own_hex, rp.clock);
      return base::ok();
    });
  });
  if (!saved.ok()) co_return base::other_error("roster save: " + saved.error().message);
  co_return "joined subnet '" + subnet + "'";
}

namespace {

// An exception of the join becomes its error with the exception's own text, inside the task:
// the runtime would give it its own prefix.
asio::awaitable<base::Result<std::string>> pair_join_catching(quic::Endpoint endpoint, std::string subnet,
                                                              std::string code,
                                                              std::optional<net::PeerAddress> responder) {
  try {
    co_return co_await pair_join(std::move(endpoint), std::move(subnet), std::move(code),
                                 std::move(responder));
  } catch (const std::exception& e) {
    co_return base::other_error(e.what());
  }
}

}  // namespace

base::Result<std::string> pair_join_blocking(base::Runtime& rt, const quic::Endpoint& endpoint,
                                             const std::string& subnet, const std::string& code,
                                             const std::optional<net::PeerAddress>& responder) {
  if (rt.stopped()) return base::other_error("runtime is shut down");
  return rt.block_on(pair_join_catching(endpoint, subnet, code, responder));
}

}  // namespace orv::net::pairing
