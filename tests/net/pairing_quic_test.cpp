/*
 * Runs one whole pairing ceremony between two QUIC endpoints on loopback and checks what the
 * joiner has stored afterwards. The test fills the member's stores in a World, then
 * ceremony_over_quic binds both endpoints and runs the accepting and the connecting side at the
 * same time. Each side reports its outcome as text, so one string comparison covers both and names
 * the step that failed.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "base/runtime.hpp"
#include "net/pairing/initiator.hpp"
#include "net/pairing/meet.hpp"
#include "net/pairing/responder.hpp"
#include "quic/endpoint.hpp"
#include "support/membership_streams.hpp"

namespace orv::net::pairing {
namespace {

using namespace asio::experimental::awaitable_operators;

// Fails the build if the adapter leaves a pure virtual function of its stream interface without an
// implementation for quic::BiStream.
static_assert(!std::is_abstract_v<net::BiByteStream<quic::BiStream>>);

// Relay, address lookup and publishing are all off, so the joiner can reach the member only
// through the address handed to connect.
quic::EndpointConfig loopback(const proto::SigningKey& key) {
  quic::EndpointConfig cfg;
  cfg.secret_key = key.secret;
  cfg.alpns = {std::string(PAIR_ALPN)};
  cfg.bind = quic::BindAddrs::loopback();
  cfg.relay.kind = quic::RelayMode::Kind::Disabled;
  cfg.no_address_lookup = true;
  cfg.publish_local = false;
  return cfg;
}

// The coroutines hold this by reference, so it has to outlive them. The joiner's stores start
// empty: what the test finds there was put there by the ceremony.
struct World {
  proto::SigningKey joiner = proto::generate_signing_key();
  proto::SigningKey member = proto::generate_signing_key();
  store::SubnetStore member_subnets, joiner_subnets;
  store::RosterStore member_roster, joiner_roster;
  RateLimiter limiter;
  Seed seed{};
};

asio::awaitable<std::optional<std::string>> ceremony_over_quic(World& w, std::uint64_t now) {
  auto ex = co_await asio::this_coro::executor;
  auto ep_m = co_await quic::Endpoint::bind(ex, loopback(w.member));
  auto ep_j = co_await quic::Endpoint::bind(ex, loopback(w.joiner));
  if (!ep_m.ok() || !ep_j.ok()) co_return std::optional<std::string>("bind failed");

  // The captures live in the lambda object, not in the coroutine's frame, so both lambdas are
  // named locals that last until the joint wait below is over.
  auto member_side = [&]() -> asio::awaitable<std::string> {
    auto incoming = co_await ep_m->accept();
    if (!incoming) co_return "no incoming";
    auto conn = co_await incoming->accept();
    if (!conn.ok()) co_return "accept: " + conn.error().message;
    auto r = co_await accept_responder_on(*conn, w.member.public_key, w.member_subnets, w.member_roster,
                                          w.limiter, now);
    if (!r.ok()) co_return r.error().message;
    // The joiner closes the connection once it has what it needs.
    (void)co_await conn->closed();
    co_return "member ok " + r.value().subnet;
  };
  auto joiner_side = [&]() -> asio::awaitable<std::string> {
    auto conn = co_await ep_j->connect(ep_m->addr(), std::string(PAIR_ALPN));
    if (!conn.ok()) co_return "connect: " + conn.error().message;
    InitiatorParams p;
    p.own_key = w.joiner.public_key;
    p.subnet = "lab";
    // Made from the same seed and the same now as the member's side uses, so the code does not
    // depend on the real clock.
    p.code = totp_code(w.seed, step_of(now).step);
    p.now = now;
    auto r = co_await run_initiator_on(*conn, std::move(p), w.joiner_subnets, w.joiner_roster);
    // Done after success and failure alike, because the member's side waits for this close before
    // it returns.
    conn->close(0, "done");
    co_return r.ok() ? std::string("joiner ok") : r.error().message;
  };
  // Both sides must run together: the member's accept waits for the joiner's connect.
  auto [m, j] = co_await (member_side() && joiner_side());
  co_return std::optional<std::string>(j + " / " + m);
}

TEST(PairingQuic, CeremonyOverLoopbackQuic) {
  auto rt = base::Runtime::start("pair-quic-test", 2);
  ASSERT_TRUE(rt.ok());
  World w;
  w.seed.fill(0x5a);
  // Epoch 3 is found again in the joiner's store below, which shows that it came across in the
  // ceremony.
  ASSERT_TRUE(store::create_subnet(w.member_subnets, "lab", w.seed, 3).ok());
  store::put_member(w.member_roster, "lab", proto::public_key_hex(w.member.public_key), "member", "mid",
                    std::nullopt, "1700000000", 1);
  auto r =
      testsupport::run_with_deadline(**rt, ceremony_over_quic(w, 30 * 5000 + 1), std::chrono::seconds(30));
  ASSERT_TRUE(r.has_value() && r->has_value()) << "deadline passed";
  EXPECT_EQ(**r, "joiner ok / member ok lab");
  ASSERT_NE(store::find_subnet(w.joiner_subnets, "lab"), nullptr);
  EXPECT_EQ(store::find_subnet(w.joiner_subnets, "lab")->epoch, 3u);
  ASSERT_EQ(w.joiner_roster.members.size(), 1u);
  EXPECT_EQ(w.joiner_roster.members[0].pubkey_hex, proto::public_key_hex(w.member.public_key));
}

}  // namespace
}  // namespace orv::net::pairing
