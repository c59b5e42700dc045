#include "net/pairing/responder.hpp"

#include <asio/this_coro.hpp>
#include <vector>

#include "base/diag.hpp"
#include "net/pairing/seed_fit.hpp"
#include "net/pairing/spake.hpp"

namespace orv::net::pairing {

namespace {

struct ResponderParams {
  std::string subnet;
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
  std::uint64_t hello_step = 0;
  std::uint64_t epoch = 0;
  proto::PublicKey initiator_key;
  proto::PublicKey responder_key;
  std::uint64_t now = 0;
  std::optional<Seed> seed;  // none when the stored seed text is malformed
};

// Everything after the subnet and limiter checks.
asio::awaitable<base::Status> run_responder(net::ByteStream& stream, ResponderParams p) {
  if (!step_in_window(step_of(p.now).step, p.hello_step)) {
    ORV_CO_TRY(co_await send_abort(stream, AbortReason::TotpWindow, 0));
    co_return pairing_totp_window();
  }
  if (!p.seed) {
    ORV_CO_TRY(co_await send_abort(stream, AbortReason::KeyExchangeFailed, 0));
    co_return pairing_protocol_error("stored seed is malformed");
  }
  // The code of the step the joiner claims, which the window has just bounded.
  const std::string code = totp_code(*p.seed, p.hello_step);
  ORV_CO_TRY(co_await write_pairing_frame(stream, encode_announce(p.epoch)));

  std::optional<ResponderSpake> spake;
  {
    auto frame = co_await read_pairing_frame(stream);
    if (!frame.ok()) co_return std::move(frame).error();
    if (auto* s1 = std::get_if<Spake1Frame>(&frame.value())) {
      Transcript t{p.subnet, p.epoch, p.hello_step, p.initiator_key, p.responder_key};
      auto resp = spake_responder_respond(std::move(t), code, s1->msg);
      if (!resp.ok()) {
        ORV_CO_TRY(co_await send_abort(stream, AbortReason::KeyExchangeFailed, 0));
        co_return pairing_auth_error(std::move(resp).error());
      }
      ORV_CO_TRY(co_await write_pairing_frame(stream, encode_spake2(resp.value().msg, resp.value().tag)));
      spake.emplace(std::move(resp.value().state));
    } else if (std::holds_alternative<AbortFrame>(frame.value())) {
      co_return pairing_auth_error(spake_confirm_failed());
    } else {
      co_return unexpected_frame("Spake1", frame.value());
    }
  }

  auto frame = co_await read_pairing_frame(stream);
  if (!frame.ok()) co_return std::move(frame).error();
  if (std::holds_alternative<AbortFrame>(frame.value())) co_return pairing_auth_error(spake_confirm_failed());
  auto* confirm = std::get_if<ConfirmFrame>(&frame.value());
  if (confirm == nullptr) co_return unexpected_frame("Confirm", frame.value());

  auto verified = spake_responder_verify(std::move(*spake), confirm->tag);
  if (!verified.ok()) {
    ORV_CO_TRY(co_await write_pairing_frame(stream, encode_done(false)));
    (void)co_await stream.finish();
    co_return pairing_auth_error(std::move(verified).error());
  }
  // A Seed frame the joiner's reader would refuse must not follow a Done that reports
  // success, nor may a roster that outgrew the frame cost a joiner with the right code its
  // join: the roster sent is trimmed to fit.
  const SeedFit fit =
      fit_seed_roster(*p.seed, p.epoch, p.members, p.tombstones, proto::public_key_hex(p.responder_key));
  if (fit.trimmed()) base::diag_line(seed_fit_line(p.subnet, fit));
  const base::Bytes seed_body = encode_seed(*p.seed, p.epoch, fit.members, fit.tombstones);
  if (seed_body.size() > MAX_FRAME_LEN) {
    (void)co_await stream.finish();
    co_return pairing_protocol_error("seed frame too large: " + std::to_string(seed_body.size()) + " bytes");
  }
  ORV_CO_TRY(co_await write_pairing_frame(stream, encode_done(true)));
  ORV_CO_TRY(co_await write_pairing_frame(stream, seed_body));
  (void)co_await stream.finish();
  co_return base::ok();
}

}  // namespace

asio::awaitable<base::Result<JoinerInfo>> accept_responder(net::ByteStream& stream, proto::KeyBytes joiner_id,
                                                           proto::PublicKey own_key,
                                                           const store::SubnetStore& subnets,
                                                           const store::RosterStore& roster,
                                                           RateLimiter& limiter, std::uint64_t now) {
  auto initiator_key = peer_public_key(joiner_id);
  if (!initiator_key.ok()) co_return std::move(initiator_key).error();

  auto first = co_await read_pairing_frame(stream);
  if (!first.ok()) co_return std::move(first).error();
  auto* hello = std::get_if<HelloFrame>(&first.value());
  if (hello == nullptr) co_return unexpected_frame("Hello", first.value());

  const store::SubnetRecord* record = store::find_subnet(subnets, hello->subnet);
  if (record == nullptr) {
    ORV_CO_TRY(co_await send_abort(stream, AbortReason::UnknownSubnet, 0));
    co_return pairing_unknown_subnet(hello->subnet);
  }
  if (auto refusal = limiter.begin_ceremony(hello->subnet, now)) {
    if (refusal->kind == Refusal::Kind::Busy) {
      ORV_CO_TRY(co_await send_abort(stream, AbortReason::Busy, 0));
    } else {
      ORV_CO_TRY(co_await send_abort(stream, AbortReason::RateLimited, refusal->secs));
    }
    co_return pairing_refused(*refusal);
  }

  const store::RosterStore scoped = store::roster_for_subnet(roster, hello->subnet);
  ResponderParams p;
  p.subnet = hello->subnet;
  p.members = scoped.members;
  p.tombstones = scoped.tombstones;
  p.hello_step = hello->step;
  p.epoch = record->epoch;
  p.initiator_key = initiator_key.value();
  p.responder_key = own_key;
  p.now = now;
  p.seed = store::subnet_seed(*record);

  auto outcome = co_await run_responder(stream, std::move(p));
  if (!outcome.ok()) {
    // A ceremony dropped by its caller (the handler's timeout) is left running at the
    // limiter: counted as a failure at that start, its lock would be over before anyone asked
    // again; the next begin after the busy minute counts it, at its own time.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return std::move(outcome).error();
    limiter.ceremony_failed(hello->subnet, now);
    co_return std::move(outcome).error();
  }
  limiter.ceremony_succeeded(hello->subnet);
  co_return JoinerInfo{proto::public_key_hex(initiator_key.value()), hello->subnet, hello->intro};
}

}  // namespace orv::net::pairing
