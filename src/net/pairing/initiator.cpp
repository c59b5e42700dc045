#include "net/pairing/initiator.hpp"

#include "base/runtime.hpp"
#include "net/pairing/spake.hpp"

namespace orv::net::pairing {

void merge_seed_roster(store::RosterStore& roster, const std::string& subnet,
                       const store::RosterStore& received) {
  for (store::RosterEntry member : received.members) {
    member.subnet = subnet;
    (void)store::upsert_member(roster, std::move(member));
  }
  for (const auto& t : received.tombstones) store::add_tombstone(roster, subnet, t.pubkey_hex, t.stamp);
}

base::Status store_received_seed(const std::string& subnet, const SeedFrame& seed,
                                 store::SubnetStore& subnets, store::RosterStore& roster) {
  // A subnet already held keeps its own seed and epoch: a ceremony never overwrites one.
  auto created = store::create_subnet(subnets, subnet, seed.seed, seed.epoch);
  if (!created.ok() && !store::is_subnet_exists(created.error())) {
    return pairing_protocol_error("seed store: " + created.error().message);
  }
  merge_seed_roster(roster, subnet, seed.roster);
  return {};
}

asio::awaitable<base::Status> run_initiator(net::ByteStream& stream, proto::KeyBytes responder_id,
                                            InitiatorParams p, store::SubnetStore& subnets,
                                            store::RosterStore& roster) {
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

  // Seed: an Abort here is an unexpected frame like any other; its reason is not mapped.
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

}  // namespace orv::net::pairing
