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

#include "base/runtime.hpp"
#include "net/byte_stream.hpp"
#include "net/pairing/spake.hpp"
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
inline asio::awaitable<base::Status> run_initiator(net::ByteStream& stream, proto::KeyBytes responder_id, InitiatorParams p,
                                            store::SubnetStore& subnets, store::RosterStore& roster) {
  auto responder_key = peer_public_key(responder_id);
  if (!responder_key.ok()) co_return std::move(responder_key).error();
  const std::uint64_t step = initiator_step(p.now, p.step_lag);

  ORV_CO_TRY(co_await write_pairing_frame(stream, encode_hello(p.subnet, step, p.intro)));

  // Announce
  std::optional<InitiatorSpake> spake;
  {
    auto frame = co_await read_pairing_frame(stream);
    if (!frame.ok()) co_return std::move(frame).error();
    if (auto* a = std::get_if<AnnounceFrame>(&frame.value())) {
      Transcript t{p.subnet, a->epoch, step, p.own_key, responder_key.value()};
      spake.emplace(spake_initiator_start(std::move(t), p.code));
      ORV_CO_TRY(co_await write_pairing_frame(stream, encode_spake1(spake->msg)));
    } else if (auto* ab = std::get_if<AbortFrame>(&frame.value())) {
      co_return abort_to_error(ab->reason, ab->value, p.subnet);
    } else {
      co_return unexpected_frame("Announce", frame.value());
    }
  }

  // Spake2
  {
    auto frame = co_await read_pairing_frame(stream);
    if (!frame.ok()) co_return std::move(frame).error();
    if (auto* s2 = std::get_if<Spake2Frame>(&frame.value())) {
      auto fin = spake_initiator_finish(std::move(*spake), s2->msg, s2->tag);
      if (!fin.ok()) {
        ORV_CO_TRY(co_await send_abort(stream, AbortReason::ConfirmRejected, 0));
        co_return pairing_auth_error(std::move(fin).error());
      }
      ORV_CO_TRY(co_await write_pairing_frame(stream, encode_confirm(fin.value().tag)));
      (void)co_await stream.finish();
    } else if (auto* ab = std::get_if<AbortFrame>(&frame.value())) {
      co_return abort_to_error(ab->reason, ab->value, p.subnet);
    } else {
      co_return unexpected_frame("Spake2", frame.value());
    }
  }

  // Done
  {
    auto frame = co_await read_pairing_frame(stream);
    if (!frame.ok()) co_return std::move(frame).error();
    if (auto* d = std::get_if<DoneFrame>(&frame.value())) {
      if (!d->accepted) co_return pairing_auth_error(spake_confirm_failed());
    } else if (auto* ab = std::get_if<AbortFrame>(&frame.value())) {
      co_return abort_to_error(ab->reason, ab->value, p.subnet);
    } else {
      co_return unexpected_frame("Done", frame.value());
    }
  }

  // Seed: reasons are no longer mapped here, an Abort is just the wrong frame.
  auto frame = co_await read_pairing_frame(stream);
  if (!frame.ok()) co_return std::move(frame).error();
  auto* seed = std::get_if<SeedFrame>(&frame.value());
  if (seed == nullptr) co_return unexpected_frame("Seed", frame.value());
  // The member's write of the Seed completes only once this side has acknowledged it, and it
  // finishes its stream right after. Letting go of the stream before that end arrives asks
  // the member to stop while its write may still be waiting: it would take the Seed for cut
  // off, count the ceremony as failed and never record this joiner, which holds the seed.
  // What comes then changes nothing here; the wait is bounded, the seed is kept either way.
  (void)co_await base::with_timeout(SEED_END_WAIT, stream.read_exact(1));
  co_return store_received_seed(p.subnet, *seed, subnets, roster);
}

// The same on a connection: opens the stream ("open_bi: {}") and takes the responder's id.
template <class Conn>
asio::awaitable<base::Status> run_initiator_on(Conn& conn, InitiatorParams p, store::SubnetStore& subnets,
                                               store::RosterStore& roster) {
  auto bi = co_await conn.open_bi();
  if (!bi.ok()) co_return pairing_io_error("open_bi: " + bi.error().message);
  net::BiByteStream stream(std::move(bi).value());
  proto::KeyBytes id{};
  const auto& remote = conn.remote_id();
  std::copy(remote.begin(), remote.end(), id.begin());
  co_return co_await run_initiator(stream, id, std::move(p), subnets, roster);
}

}  // namespace orv::net::pairing
