/*
 * Answers an incoming pairing connection from its first frame to its close, and holds the join
 * errors and the roster and address helpers that the joining side uses too. On the answering path
 * the first frame is read before the guard is tried, then the stores are loaded, the ceremony runs
 * over a stream that replays that frame, and the joiner is merged into the roster file. The guard
 * is shared between connections, and its limiter is passed on only while its mutex is held. On the
 * joining path, ceremony errors are turned into join errors whose attached detail, not their text,
 * decides the reply's class.
 */
#include "net/pairing/pairhost.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/diag.hpp"
#include "net/byte_stream.hpp"
#include "net/mesh/machineid.hpp"
#include "net/mesh/rekey_eviction.hpp"
#include "net/pairing/ntp.hpp"
#include "net/pairing/responder.hpp"
#include "store/attachment.hpp"
#include "store/peeraddrs.hpp"
#include "store/perch.hpp"

namespace orv::net::pairing {

namespace pairing = net::pairing;

// ---- errors ------------------------------------------------------------------------------

namespace {

// Attaches the failure as a detail of a general error, which is where pair_join_class looks for
// the kind. An error built without it is classed as "other".
base::Error join_error(std::string message, PairJoinError failure) {
  return base::with_detail(base::other_error(std::move(message)), std::move(failure));
}

}  // namespace

base::Error join_no_seed_holder(std::string_view text) {
  return join_error("no seed-holder found: " + std::string(text), {PairJoinError::Kind::NoSeedHolder, {}});
}

base::Error join_wrong_code() {
  return join_error("pairing confirmation failed (wrong code?)", {PairJoinError::Kind::WrongCode, {}});
}

// The missing wait time is what selects the busy wording: 30 gives "rate-limited — retry in 30s",
// nullopt the busy text. Both keep the kind Refused, so both are classed as "rate-limited".
base::Error join_refused(std::optional<std::uint64_t> secs) {
  std::string message = secs ? "rate-limited — retry in " + std::to_string(*secs) + "s"
                             : "responder busy with another ceremony";
  return join_error(std::move(message), {PairJoinError::Kind::Refused, secs});
}

base::Error join_unknown_subnet(std::string_view name) {
  return join_error("responder holds no subnet '" + std::string(name) + "'",
                    {PairJoinError::Kind::UnknownSubnet, {}});
}

base::Error join_clock_skew() {
  return join_error("TOTP step rejected — check this machine's clock", {PairJoinError::Kind::ClockSkew, {}});
}

std::string_view pair_join_class(const base::Error& error) {
  const PairJoinError* failure = base::detail_of<PairJoinError>(error);
  if (failure == nullptr) return "other";
  switch (failure->kind) {
    case PairJoinError::Kind::NoSeedHolder:
      return "no-seed-holder";
    case PairJoinError::Kind::WrongCode:
      return "wrong-code";
    case PairJoinError::Kind::Refused:
      return "rate-limited";
    case PairJoinError::Kind::UnknownSubnet:
      return "unknown-subnet";
    case PairJoinError::Kind::ClockSkew:
      return "clock-skew";
  }
  // Reached only if kind holds a value outside the listed ones. With no default label above, a
  // compiler can warn when a new kind is left out of the switch.
  return "other";
}

base::Error to_pair_join_error(const base::Error& pairing_error) {
  using K = pairing::PairingError::Kind;
  const pairing::PairingError* failure = base::detail_of<pairing::PairingError>(pairing_error);
  // An error with no pairing detail keeps its message but gains no join detail, so its class
  // becomes "other". The same holds for Io and Protocol below.
  if (failure == nullptr) return base::other_error(pairing_error.message);
  switch (failure->kind) {
    case K::Io:
    case K::Protocol:
      return base::other_error(failure->subject);
    case K::Refused:
      // A busy refusal passes no wait time on, even if secs is set, because its absence is what
      // marks busy for join_refused.
      if (failure->refusal.kind == pairing::Refusal::Kind::Busy) return join_refused(std::nullopt);
      return join_refused(failure->refusal.secs);
    case K::TotpWindow:
      return join_clock_skew();
    case K::UnknownSubnet:
      return join_unknown_subnet(failure->subject);
    case K::Auth:
      return join_wrong_code();
  }
  return base::other_error(failure->subject);
}

// ---- roster and peer-address helpers -------------------------------------------------------

std::string peer_id_hex(const quic::Connection& conn) {
  // The copy below does no length check, so KeyBytes must be at least as long as the remote id.
  proto::KeyBytes bytes{};
  const auto& id = conn.remote_id();
  std::copy(id.begin(), id.end(), bytes.begin());
  auto key = proto::public_key_from_bytes(bytes);
  // The handshake proved this id as the peer's ed25519 key.
  if (!key.ok()) base::fatal("remote endpoint id is not a public key: " + key.error().message);
  return proto::public_key_hex(key.value());
}

// Gives nullopt both when the connection has no known address and when the address can't be
// written as JSON. An exception stops here, so a bad address costs only the address and not the
// pairing.
std::optional<base::Json> remote_addr_json(const quic::Connection& conn) {
  const net::PeerAddress addr = net::remote_endpoint_addr(conn);
  if (addr.addrs.empty()) return std::nullopt;
  try {
    return net::peer_address_to_json(addr);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Best effort: with no address nothing is written, and a failed write is logged but not returned,
// so callers carry on. It writes a store file, so call it from the blocking thread.
void save_peer_addr(const quic::Connection& conn, std::string_view key) {
  std::optional<base::Json> json = remote_addr_json(conn);
  if (!json) return;
  base::Status st = store::record_peer_addr(store::peer_addrs_path(), key, std::move(*json));
  if (!st.ok()) base::diag_line("PEER_ADDR_SEED_FAIL:", std::string(key) + ": " + st.error().message);
}

// Changes only the roster passed in; saving it is up to the caller. The label, machine id, epoch
// and time are read once before the loop, so all of this machine's entries from one call agree.
// Those reads go to the store, so this too belongs on the blocking thread.
void own_roster_entries(store::RosterStore& roster, const std::vector<store::SubnetRecord>& subnets,
                        std::string_view own_key_hex, const pairing::CeremonyClock& clock) {
  const std::string label = store::text_or_empty(store::machine_label());
  const std::string mid = store::text_or_empty(mesh::machine_id());
  const std::uint64_t epoch = store::epoch_value(store::load_epoch());
  const std::string last_seen = std::to_string(clock.now());
  for (const auto& record : subnets)
    store::put_member(roster, record.name, own_key_hex, label, mid, std::nullopt, last_seen, epoch);
}

void record_joiner(store::RosterStore& roster, std::string_view subnet, std::string_view joiner_key,
                   const std::optional<pairing::Intro>& intro, const quic::Connection& conn,
                   const pairing::CeremonyClock& clock) {
  store::RosterEntry entry;
  entry.pubkey_hex = std::string(joiner_key);
  entry.subnet = std::string(subnet);
  // Without an intro the label and machine id keep their defaults, and the joiner is still
  // recorded by key.
  if (intro) {
    entry.label = intro->label;
    entry.machine_id = intro->machine_id;
  }
  entry.address = remote_addr_json(conn);
  entry.last_seen = std::to_string(clock.now());
  entry.lease_epoch = 0;
  (void)store::upsert_member(roster, std::move(entry));
}

// ---- responder -------------------------------------------------------------------------

namespace {

using QuicPairStream = net::BiByteStream<quic::BiStream>;

// The joiner's stream with the bytes of its first frame, read before the guard was taken,
// handed out again ahead of the rest.
class PrefixedStream final : public net::ByteStream {
 public:
  PrefixedStream(QuicPairStream inner, base::Bytes prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  asio::awaitable<base::Status> write_all(base::ByteView bytes) override {
    co_return co_await inner_.write_all(bytes);
  }
  asio::awaitable<base::Status> finish() override { co_return co_await inner_.finish(); }
  asio::awaitable<base::Result<base::Bytes>> read_exact(std::size_t n) override {
    base::Bytes out;
    // With a 24-byte prefix, a read of 4 takes 4 and leaves pos_ at 4. A read of 30 then takes the
    // remaining 20 and asks the inner stream for 10. Later reads take 0 here and go straight to
    // the inner stream.
    const std::size_t take = std::min(n, prefix_.size() - pos_);
    out.insert(out.end(), prefix_.begin() + static_cast<std::ptrdiff_t>(pos_),
               prefix_.begin() + static_cast<std::ptrdiff_t>(pos_ + take));
    // Moves on before the inner read, so if that read fails the prefix bytes already taken are not
    // handed out again.
    pos_ += take;
    if (out.size() < n) {
      auto rest = co_await inner_.read_exact(n - out.size());
      if (!rest.ok()) co_return std::move(rest).error();
      out.insert(out.end(), rest.value().begin(), rest.value().end());
    }
    co_return out;
  }

 private:
  QuicPairStream inner_;
  base::Bytes prefix_;
  // Never passes prefix_.size(), because each step is capped by what is left; the unsigned
  // subtraction in read_exact relies on that.
  std::size_t pos_ = 0;
};

struct FirstFrame {
  QuicPairStream stream;
  base::Bytes bytes;  // the length prefix and, when it is in range, the body
};

asio::awaitable<base::Result<FirstFrame>> read_first_frame(quic::Connection conn) {
  auto bi = co_await conn.accept_bi();
  if (!bi.ok()) co_return pairing::pairing_io_error("accept_bi: " + bi.error().message);
  QuicPairStream stream(std::move(bi).value());
  auto len = co_await stream.read_exact(4);
  if (!len.ok()) co_return pairing::pairing_io_error("read len: " + len.error().message);
  base::Bytes bytes = std::move(len).value();
  // The length is big-endian: bytes 0, 0, 1, 2 give 258. Each byte is widened to 32 unsigned bits
  // first, so that shifting by 24 can't run into a sign bit. The upper bound below also keeps a
  // peer from making the host wait for a body of up to 4 GiB.
  const std::uint32_t n = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                          (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  // An out-of-range length is left for the frame reader to refuse with its own text.
  if (n > 0 && n <= pairing::MAX_FRAME_LEN) {
    auto body = co_await stream.read_exact(n);
    if (!body.ok()) co_return pairing::pairing_io_error("read body: " + body.error().message);
    bytes.insert(bytes.end(), body.value().begin(), body.value().end());
  }
  co_return FirstFrame{std::move(stream), std::move(bytes)};
}

}  // namespace

pairing::CeremonyClock ceremony_clock_for(net::BindMode bind) {
  return pairing::CeremonyClock{bind != net::BindMode::loopback()};
}

pairing::CeremonyClock ceremony_clock_of(const quic::Endpoint& endpoint) {
  const std::vector<quic::IpAddr> bound = endpoint.bound_addrs();
  // all_of is true for an empty list, so the empty check is needed: an endpoint with no bound
  // address gets the corrected clock. One address off loopback is enough for the same result.
  const bool loopback_only =
      !bound.empty() && std::all_of(bound.begin(), bound.end(),
                                    [](const quic::IpAddr& a) { return a.address().is_loopback(); });
  return pairing::CeremonyClock{!loopback_only};
}

PairingGuard make_pairing_guard(const base::Executor& ex, pairing::CeremonyClock clock) {
  return std::make_shared<PairingGuardState>(ex, clock);
}

asio::awaitable<void> handle_pair_connection(quic::Connection conn, proto::PublicKey own_key,
                                             PairingGuard guard) {
  // A connection that never speaks must not hold the guard against real joiners: only one
  // that has sent its first frame may compete for it.
  auto first = co_await base::with_timeout(PAIR_HELLO_WAIT, read_first_frame(conn));
  // Two layers of failure: an empty optional means the wait ran out, while a filled one may still
  // hold a read error, checked next.
  if (!first) {
    base::diag_line(
        "PAIRING_ATTEMPT_FAIL: ",
        pairing::pairing_io_error("no Hello within " + std::to_string(PAIR_HELLO_WAIT.count()) + "s")
            .message);
    co_return;
  }
  if (!first->ok()) {
    base::diag_line("PAIRING_ATTEMPT_FAIL: ", first->error().message);
    co_return;
  }
  FirstFrame ff = std::move(*first).value();
  PrefixedStream stream(std::move(ff.stream), std::move(ff.bytes));

  // Tries the lock without waiting, so a second joiner is turned away at once instead of queueing
  // behind a ceremony that may last 60 seconds.
  std::optional<base::AsyncMutex::Guard> held = guard->mutex.try_lock();
  if (!held) {
    // The joiner recognises a busy host by comparing both this code and this reason, so they must
    // stay the same on both sides.
    conn.close(PAIR_BUSY_CODE, PAIR_BUSY_REASON);
    co_return;
  }

  // The store files are read and written on the runtime's blocking thread, not on a worker.
  store::SubnetStore subnets;
  store::RosterStore roster;
  co_await base::run_blocking([&] {
    subnets = store::load_subnets();
    store::retain_attached(store::load_attachment(), subnets);
    roster = store::load_roster();
    // Adds this machine to the in-memory roster that the ceremony is given. Nothing is saved yet;
    // the entries are added again to the file's roster after success.
    own_roster_entries(roster, subnets.subnets, proto::public_key_hex(own_key), guard->clock);
  });

  // Read once after the lock is taken, so the whole ceremony is judged against a single time.
  const std::uint64_t now = guard->clock.now();
  proto::KeyBytes joiner_id{};
  std::copy(conn.remote_id().begin(), conn.remote_id().end(), joiner_id.begin());
  auto outcome = co_await base::with_timeout(
      PAIR_CEREMONY_TIMEOUT,
      pairing::accept_responder(stream, joiner_id, own_key, subnets, roster, guard->limiter, now));

  // Neither a timeout nor a failed ceremony reaches the saving code below, so the roster file is
  // left as it was.
  if (!outcome) {
    base::diag_line("PAIRING_TIMEOUT: ",
                    "ceremony exceeded " + std::to_string(PAIR_CEREMONY_TIMEOUT.count()) + "s");
  } else if (!outcome->ok()) {
    base::diag_line("PAIRING_ATTEMPT_FAIL: ", outcome->error().message);
  } else {
    const pairing::JoinerInfo info = std::move(*outcome).value();
    const std::string own_hex = proto::public_key_hex(own_key);
    // The roster read before the ceremony may be a minute old: the joiner is recorded in the
    // file as it is now, so entries another writer saved meanwhile stay.
    base::Status saved = co_await base::run_blocking([&] {
      save_peer_addr(conn, info.pubkey_hex);
      return store::update_roster([&](store::RosterStore& current) {
        own_roster_entries(current, subnets.subnets, own_hex, guard->clock);
        if (info.intro) {
          const mesh::Intro intro{info.intro->label, info.intro->machine_id};
          (void)mesh::repair_evict(current, info.subnet, info.pubkey_hex, intro,
                                   store::identity_dir() / "registry");
        }
        // Eviction and tombstone clearing both come before record_joiner, so they act on the older
        // state and the joiner's fresh entry is written last.
        store::clear_tombstone(current, info.subnet, info.pubkey_hex);
        record_joiner(current, info.subnet, info.pubkey_hex, info.intro, conn, guard->clock);
        return base::ok();
      });
    });
    // Success is reported only once the roster is saved. A failed address save has its own line
    // and doesn't change this result.
    if (saved.ok()) {
      base::diag_line("PAIRED: ", "joiner " + info.pubkey_hex + " recorded in subnet '" + info.subnet + "'");
    } else {
      base::diag_line("PAIRING_ROSTER_SAVE_FAIL: ", saved.error().message);
    }
  }
  // Released before waiting for the close; otherwise a joiner slow to hang up would keep others
  // out for up to 10 more seconds.
  held->release();

  (void)co_await base::with_timeout(PAIR_CLOSE_WAIT, conn.closed());
}

}  // namespace orv::net::pairing
