// The seed-proof exchange on real QUIC connections between two loopback endpoints.

#include "net/mesh/seed_exchange_quic.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <mutex>

#include "support/membership_streams.hpp"
#include "support/subnet_key.hpp"

namespace orv::net::mesh {
namespace {

using Outcome = std::optional<SubnetSet>;

using testsupport::key;

// One party to an exchange. Its signing key is drawn at construction and stays the same in copies,
// so the Side given to bind and the one given to the proof step must share an origin: the endpoint
// uses the secret key, and run_seed_proof is handed the public key derived from it.
struct Side {
  proto::SigningKey key = proto::generate_signing_key();
  std::vector<SubnetKey> keys;
  std::optional<MeshHooks> hooks;
};

Side side(std::vector<SubnetKey> keys, std::optional<MeshHooks> hooks = std::nullopt) {
  Side s;
  s.keys = std::move(keys);
  s.hooks = std::move(hooks);
  return s;
}

asio::awaitable<base::Result<quic::Endpoint>> bind(const Side& side) {
  quic::EndpointConfig cfg;
  cfg.secret_key = proto::secret_key_bytes(side.key);
  cfg.alpns.push_back("orv-core/net/0");
  cfg.bind = quic::BindAddrs::loopback();
  cfg.publish_local = false;
  co_return co_await quic::Endpoint::bind(co_await asio::this_coro::executor, std::move(cfg));
}

// Transport failures come back as a SubnetSet holding a message instead of nullopt. A refusal is
// nullopt, so a failed handshake cannot pass for one in a test that expects refusal.
asio::awaitable<Outcome> accept_one(quic::Endpoint ep, Side side) {
  auto incoming = co_await ep.accept();
  if (!incoming) co_return SubnetSet{"no incoming"};
  auto conn = co_await incoming->accept();
  if (!conn.ok()) co_return SubnetSet{"handshake failed"};
  co_return co_await run_seed_proof(*conn, proto::public_key_of(side.key), SeedProofRole::Acceptor,
                                    std::move(side.keys), std::move(side.hooks), base::Json());
}

asio::awaitable<Outcome> dial_one(quic::Endpoint ep, quic::EndpointAddr peer, Side side) {
  auto conn = co_await ep.connect(std::move(peer), "orv-core/net/0");
  if (!conn.ok()) co_return SubnetSet{"connect failed"};
  co_return co_await run_seed_proof(*conn, proto::public_key_of(side.key), SeedProofRole::Dialer,
                                    std::move(side.keys), std::move(side.hooks), base::Json());
}

// Both endpoints are bound before either side starts, because the dialer needs the acceptor's
// address. The && operator waits for both coroutines and yields their results in operand order, so
// the dialer's outcome comes first.
asio::awaitable<std::pair<Outcome, Outcome>> run_pair(Side dialer, Side acceptor) {
  using namespace asio::experimental::awaitable_operators;
  auto a_ep = co_await bind(acceptor);
  auto d_ep = co_await bind(dialer);
  if (!a_ep.ok() || !d_ep.ok()) co_return std::make_pair(Outcome{SubnetSet{"bind failed"}}, Outcome{});
  auto results =
      co_await (dial_one(*d_ep, a_ep->addr(), std::move(dialer)) && accept_one(*a_ep, std::move(acceptor)));
  co_return std::make_pair(std::get<0>(results), std::get<1>(results));
}

class QuicExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = base::Runtime::start("orv-test-quic", 2);
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(*rt);
  }
  // When the deadline passes, both outcomes become the set "timeout", which equals neither nullopt
  // nor the set "home", so the caller's checks fail as well.
  std::pair<Outcome, Outcome> run(Side dialer, Side acceptor) {
    auto out = testsupport::run_with_deadline(*rt_, run_pair(std::move(dialer), std::move(acceptor)));
    EXPECT_TRUE(out.has_value()) << "exchange did not finish";
    return out.value_or(std::make_pair(Outcome{SubnetSet{"timeout"}}, Outcome{SubnetSet{"timeout"}}));
  }
  std::unique_ptr<base::Runtime> rt_;
};

TEST_F(QuicExchange, MembersAdmitEachOther) {
  auto [d, a] = run(side({key("home", "s", 1)}), side({key("home", "s", 1)}));
  EXPECT_EQ(d, SubnetSet{"home"});
  EXPECT_EQ(a, SubnetSet{"home"});
}

// Name and epoch agree and only the seed differs, so the two sides find a common subnet and fail
// at the proofs.
TEST_F(QuicExchange, WrongSeedIsRefusedOnBothSides) {
  auto [d, a] = run(side({key("home", "s", 1)}), side({key("home", "t", 1)}));
  EXPECT_EQ(d, std::nullopt);
  EXPECT_EQ(a, std::nullopt);
}

TEST_F(QuicExchange, HooksSwapRostersAndPushTheNewerSeed) {
  struct Log {
    std::mutex mu;
    std::vector<store::RosterEntry> merged;
    std::vector<std::pair<std::string, std::uint64_t>> seeds;
  };
  // The hooks capture this log by shared_ptr because they are copied into the Side and run inside
  // the exchange. The mutex covers writes made from the runtime.
  auto log = std::make_shared<Log>();
  MeshHooks behind;
  behind.roster_merge = [log](std::vector<store::RosterEntry> m, std::vector<store::Tombstone>) {
    std::lock_guard lock(log->mu);
    for (auto& e : m) log->merged.push_back(std::move(e));
  };
  behind.seed_update = [log](const std::string& subnet, base::Bytes seed, std::uint64_t epoch) {
    std::lock_guard lock(log->mu);
    log->seeds.emplace_back(subnet + "=" + std::string(seed.begin(), seed.end()), epoch);
  };
  MeshHooks ahead;
  ahead.roster_snapshot = [](const SubnetSet& accepted, const base::Json&) {
    RosterSnapshot r;
    for (const auto& s : accepted)
      r.members.push_back(store::RosterEntry{"pk", s, "l", "m", std::nullopt, "1", 1});
    // This entry belongs to a subnet outside the accepted set, so it would show up in merged if
    // the snapshot were sent unfiltered.
    r.members.push_back(store::RosterEntry{"pk", "elsewhere", "l", "m", std::nullopt, "1", 1});
    return r;
  };
  SubnetKey rotated = key("home", "S2", 2);
  // Keeping S1 at epoch 1 as the previous seed lets the acceptor recognise the dialer's older
  // proof, while its own proof for epoch 1 satisfies the dialer.
  rotated.previous.emplace(base::to_bytes("S1"), 1);
  auto [d, a] = run(side({key("home", "S1", 1)}, behind), side({rotated}, ahead));
  EXPECT_EQ(d, SubnetSet{"home"});
  // An empty set differs from nullopt: the dialer was let in, but only on the previous seed, so no
  // subnet counts as accepted.
  EXPECT_EQ(a, SubnetSet{});
  // The one ahead judged the dialer Previous, so it offered its roster for no subnet.
  EXPECT_TRUE(log->merged.empty());
  ASSERT_EQ(log->seeds.size(), 1u);
  EXPECT_EQ(log->seeds[0], std::make_pair(std::string("home=S2"), std::uint64_t{2}));
}

}  // namespace
}  // namespace orv::net::mesh
