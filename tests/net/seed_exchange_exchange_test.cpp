// The seed-proof exchange end to end over an in-memory duplex pipe.

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "net/mesh/seed_exchange.hpp"
#include "support/membership_streams.hpp"
#include "support/subnet_key.hpp"

namespace orv::net::mesh {
namespace {

using testsupport::PipeByteStream;
using Outcome = std::optional<SubnetSet>;
using Pair = std::pair<Outcome, Outcome>;

using testsupport::key;

// Builds a key that has moved on but still remembers one earlier seed. rotated("home", "S2", 2,
// "S1", 1) is a member now at S2 that can still recognise a proof made with S1 at epoch 1.
SubnetKey rotated(std::string name, std::string seed, std::uint64_t epoch, std::string prev,
                  std::uint64_t prev_epoch) {
  SubnetKey k = key(std::move(name), std::move(seed), epoch);
  k.previous.emplace(base::to_bytes(prev), prev_epoch);
  return k;
}

mesh::KeyBytes filled_key(std::uint8_t v) {
  mesh::KeyBytes k{};
  k.fill(v);
  return k;
}

// Both sides use the same two keys, crossed over: the dialer's own key 0xD1 is the acceptor's peer
// key, and 0xA2 the reverse. The two sides must agree on this pair, so it is derived from the role
// and not passed in.
SeedProofParams side(SeedProofRole role, std::vector<SubnetKey> keys, std::optional<MeshHooks> hooks = {}) {
  SeedProofParams p;
  const bool dialer = role == SeedProofRole::Dialer;
  p.own_key = filled_key(dialer ? 0xD1 : 0xA2);
  p.peer_key = filled_key(dialer ? 0xA2 : 0xD1);
  p.role = role;
  p.keys = std::move(keys);
  p.hooks = std::move(hooks);
  return p;
}

// Each side lets go of its end once its exchange returns, as the host drops a proof stream.
asio::awaitable<Outcome> dial_then_release(PipeByteStream& s, SeedProofParams p) {
  auto r = co_await run_seed_proof_on(s, std::move(p));
  s.end() = base::DuplexEnd{};
  co_return r;
}

asio::awaitable<Outcome> accept_then_release(PipeByteStream& s, SeedProofParams p) {
  auto r = co_await accept_seed_proof(s, std::move(p));
  s.end() = base::DuplexEnd{};
  co_return r;
}

// The two halves must run at the same time, since each waits for frames from the other. The &&
// operator starts both and completes when both are done. The streams are taken by reference and
// must outlive the call, while the parameters are moved into the coroutines.
asio::awaitable<Pair> run_both(PipeByteStream& d, PipeByteStream& a, SeedProofParams dp, SeedProofParams ap) {
  using namespace asio::experimental::awaitable_operators;
  auto results = co_await (dial_then_release(d, std::move(dp)) && accept_then_release(a, std::move(ap)));
  co_return std::make_pair(std::get<0>(results), std::get<1>(results));
}

class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    // With two worker threads, hooks run away from the test's thread, which is why the logs below
    // carry a mutex or an atomic.
    auto rt = base::Runtime::start("orv-test-net", 2);
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(*rt);
  }

  // Runs one whole exchange over a fresh pipe and returns the dialer's outcome first, then the
  // acceptor's. An outcome has three forms: nullopt when the peer is refused, a set of the subnets
  // admitted, or an empty set when the peer is admitted with no subnet listed.
  Pair exchange(std::vector<SubnetKey> dialer_keys, std::vector<SubnetKey> acceptor_keys,
                std::optional<MeshHooks> dialer_hooks = {}, std::optional<MeshHooks> acceptor_hooks = {}) {
    auto [d, a] = testsupport::byte_stream_pair(rt_->executor());
    auto out = testsupport::run_with_deadline(
        *rt_, run_both(d, a, side(SeedProofRole::Dialer, std::move(dialer_keys), std::move(dialer_hooks)),
                       side(SeedProofRole::Acceptor, std::move(acceptor_keys), std::move(acceptor_hooks))));
    EXPECT_TRUE(out.has_value()) << "exchange did not finish";
    // After a timeout this fallback holds two nullopts, which look just like a refusal on both
    // sides. The check above is what tells the two cases apart.
    return out.value_or(Pair{});
  }

  std::unique_ptr<base::Runtime> rt_;
};

TEST_F(Exchange, SameCurrentSeedAdmitsBothWays) {
  auto [d, a] = exchange({key("home", "seed-1", 1)}, {key("home", "seed-1", 1)});
  EXPECT_EQ(d, SubnetSet{"home"});
  EXPECT_EQ(a, SubnetSet{"home"});
}

// An acceptor's stream whose end comes a moment after its exchange asked for it, noted in
// `order` as it goes out.
class LateEndStream final : public net::ByteStream {
 public:
  // Keeps references to both arguments, so the pipe stream and the list must outlive this wrapper.
  // Reads and writes pass straight through, and just the end of the stream is delayed.
  LateEndStream(PipeByteStream& inner, std::vector<std::string>& order) : inner_(inner), order_(order) {}
  asio::awaitable<base::Status> write_all(base::ByteView bytes) override { return inner_.write_all(bytes); }
  asio::awaitable<base::Result<base::Bytes>> read_exact(std::size_t n) override {
    return inner_.read_exact(n);
  }
  asio::awaitable<base::Status> finish() override {
    // 200 ms is long enough for a dialer that does not wait for the end to return first and put
    // its note ahead of this one.
    asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await later.async_wait(asio::use_awaitable);
    // Noted before the end goes out: a dialer that waits for that end can add its own note only
    // afterwards.
    order_.push_back("acceptor ended");
    co_return co_await inner_.finish();
  }

 private:
  PipeByteStream& inner_;
  std::vector<std::string>& order_;
};

// The dialer lets go of the proof stream only after the acceptor ended its half: over QUIC the
// acceptor's last write completes once the dialer acknowledged it, and a dialer that dropped
// the stream before could fail the acceptor's admission while it counted itself admitted.
asio::awaitable<Outcome> dial_and_note(PipeByteStream& s, SeedProofParams p,
                                       std::vector<std::string>& order) {
  auto r = co_await run_seed_proof_on(s, std::move(p));
  order.push_back("dialer done");
  co_return r;
}

// Both sides hold the same key, so admission is certain and the order of the two notes is what is
// under test. The late stream goes to the acceptor, whose end the dialer has to wait for.
asio::awaitable<Pair> dial_against_late_end(PipeByteStream& d, LateEndStream& a,
                                            std::vector<std::string>& order) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<SubnetKey> keys{key("home", "s", 1)};
  auto results = co_await (dial_and_note(d, side(SeedProofRole::Dialer, keys), order) &&
                           accept_seed_proof(a, side(SeedProofRole::Acceptor, keys)));
  co_return std::make_pair(std::get<0>(results), std::get<1>(results));
}

TEST_F(Exchange, DialerLetsGoOnlyAfterTheAcceptorsEnd) {
  auto [d, a] = testsupport::byte_stream_pair(rt_->executor());
  std::vector<std::string> order;
  LateEndStream late(a, order);
  auto out = testsupport::run_with_deadline(*rt_, dial_against_late_end(d, late, order));
  ASSERT_TRUE(out.has_value()) << "exchange did not finish";
  EXPECT_EQ(out->first, SubnetSet{"home"});
  EXPECT_EQ(out->second, SubnetSet{"home"});
  // The reverse order would mean that the dialer returned while the acceptor's end was still being
  // held back.
  EXPECT_EQ(order, (std::vector<std::string>{"acceptor ended", "dialer done"}));
}

TEST_F(Exchange, CommonListIsSortedIntersection) {
  // "b" is held by the dialer alone and "z" by the acceptor alone, so both drop out. The acceptor
  // lists "c" before "a", which must not affect the result.
  auto [d, a] = exchange({key("a", "sa", 1), key("b", "sb", 1), key("c", "sc", 1)},
                         {key("c", "sc", 1), key("a", "sa", 1), key("z", "sz", 1)});
  EXPECT_EQ(d, (SubnetSet{"a", "c"}));
  EXPECT_EQ(a, (SubnetSet{"a", "c"}));
}

TEST_F(Exchange, DuplicateOffersCollapse) {
  // The dialer offers "b" twice. The repeat must neither upset the exchange nor appear twice in
  // the common list.
  auto [d, a] = exchange({key("b", "sb", 1), key("a", "sa", 1), key("b", "sb", 1)},
                         {key("a", "sa", 1), key("b", "sb", 1)});
  EXPECT_EQ(d, (SubnetSet{"a", "b"}));
  EXPECT_EQ(a, (SubnetSet{"a", "b"}));
}

TEST_F(Exchange, PreviousSeedAdmitsWithEmptySetOnTheNewerSide) {
  // The dialer is at S2 and the acceptor still at S1. They meet on S1: for the acceptor that is
  // the current seed, so it lists "home", while the dialer knows it as a previous one and admits
  // with an empty set. That is not the same as nullopt. The second run swaps the roles to show
  // that the result follows the seed and not who dialed.
  auto [d, a] = exchange({rotated("home", "S2", 2, "S1", 1)}, {key("home", "S1", 1)});
  EXPECT_EQ(d, SubnetSet{});
  EXPECT_EQ(a, SubnetSet{"home"});
  auto [d2, a2] = exchange({key("home", "S1", 1)}, {rotated("home", "S2", 2, "S1", 1)});
  EXPECT_EQ(d2, SubnetSet{"home"});
  EXPECT_EQ(a2, SubnetSet{});
}

TEST_F(Exchange, NoCommonSubnetGivesNoneOnBothSides) {
  // The seeds are equal, so it is the differing names alone that lead to the refusal.
  auto [d, a] = exchange({key("home", "s", 1)}, {key("work", "s", 1)});
  EXPECT_EQ(d, std::nullopt);
  EXPECT_EQ(a, std::nullopt);
  // A dialer without any keys still completes the exchange and gets a plain refusal.
  auto [d2, a2] = exchange({}, {key("work", "s", 1)});
  EXPECT_EQ(d2, std::nullopt);
  EXPECT_EQ(a2, std::nullopt);
}

TEST_F(Exchange, WrongSeedGivesNone) {
  auto [d, a] = exchange({key("home", "right", 1)}, {key("home", "wrong", 1)});
  EXPECT_EQ(d, std::nullopt);
  EXPECT_EQ(a, std::nullopt);
  // The seed is the same but the epochs are 1 and 2. That is refused too, so a proof depends on
  // the epoch as well as the seed.
  auto [d2, a2] = exchange({key("home", "same", 1)}, {key("home", "same", 2)});
  EXPECT_EQ(d2, std::nullopt);
  EXPECT_EQ(a2, std::nullopt);
}

TEST_F(Exchange, OnlyTheMatchingSubnetIsAdmitted) {
  // Both sides hold "b" with different seeds. The failed proof costs them that one subnet and does
  // not spoil "a".
  auto [d, a] = exchange({key("a", "sa", 1), key("b", "sb", 1)}, {key("a", "sa", 1), key("b", "other", 1)});
  EXPECT_EQ(d, SubnetSet{"a"});
  EXPECT_EQ(a, SubnetSet{"a"});
}

// Builds hooks that answer with one fixed policy and count the questions when `asked` is given.
// The peer is expected as a 64-character string. The counter is atomic because the hook runs on
// the runtime's threads while the test holds the same object.
MeshHooks policy_hooks(PeerPolicy policy, std::shared_ptr<std::atomic<int>> asked = {}) {
  MeshHooks hooks;
  hooks.peer_policy = [policy, asked](const std::string&, const std::string& peer) {
    EXPECT_EQ(peer.size(), 64u);
    if (asked) ++*asked;
    return policy;
  };
  return hooks;
}

TEST_F(Exchange, DenyRejectsAMatchingSubnet) {
  auto asked = std::make_shared<std::atomic<int>>(0);
  // The hook belongs to the acceptor alone. One subnet is in common, so the policy is asked once,
  // and Deny overrides a proof that would otherwise match.
  auto [d, a] = exchange({key("home", "s", 1)}, {key("home", "s", 1)}, std::nullopt,
                         policy_hooks(PeerPolicy::Deny, asked));
  EXPECT_EQ(*asked, 1);
  EXPECT_EQ(a, std::nullopt);
  EXPECT_EQ(d, SubnetSet{"home"});  // the dialer judged the acceptor's proof on its own
}

TEST_F(Exchange, CurrentOnlyRefusesAPreviousSeedProof) {
  // The acceptor can prove S1 only, which is a previous seed for the dialer. Under CurrentOnly the
  // dialer returns nullopt where it would otherwise return an empty set. The acceptor has no hooks
  // and judges by itself.
  auto [d, a] = exchange({rotated("home", "S2", 2, "S1", 1)}, {key("home", "S1", 1)},
                         policy_hooks(PeerPolicy::CurrentOnly));
  EXPECT_EQ(d, std::nullopt);
  EXPECT_EQ(a, SubnetSet{"home"});
}

TEST_F(Exchange, NormalPolicyBehavesAsNoHooks) {
  auto [d, a] = exchange({rotated("home", "S2", 2, "S1", 1)}, {key("home", "S1", 1)},
                         policy_hooks(PeerPolicy::Normal), policy_hooks(PeerPolicy::Normal));
  EXPECT_EQ(d, SubnetSet{});
  EXPECT_EQ(a, SubnetSet{"home"});
}

// Collects the seeds handed to a side's update hook. The hook takes the lock because it runs on a
// runtime thread; the tests read `got` without it, once the exchange has returned.
struct SeedLog {
  std::mutex mu;
  std::vector<SeedPush> got;
};

MeshHooks seed_hooks(std::shared_ptr<SeedLog> log) {
  MeshHooks hooks;
  // The log is captured as a shared_ptr by value, so it stays alive as long as the hooks, which
  // are moved on into the exchange's parameters.
  hooks.seed_update = [log](const std::string& subnet, base::Bytes seed, std::uint64_t epoch) {
    std::lock_guard lock(log->mu);
    log->got.push_back(SeedPush{subnet, std::move(seed), epoch});
  };
  return hooks;
}

TEST_F(Exchange, NewerMemberPushesItsSeedToTheOneBehind) {
  auto ahead = std::make_shared<SeedLog>();
  auto behind = std::make_shared<SeedLog>();
  // For "home" the dialer is at epoch 2 and the acceptor at epoch 1, so S2 should travel to the
  // acceptor. "x" is level on both sides and causes no push.
  auto [d, a] = exchange({rotated("home", "S2", 2, "S1", 1), key("x", "sx", 1)},
                         {key("home", "S1", 1), key("x", "sx", 1)}, seed_hooks(ahead), seed_hooks(behind));
  EXPECT_EQ(d, SubnetSet{"x"});
  EXPECT_EQ(a, (SubnetSet{"home", "x"}));
  // Nothing flows back: the member that is behind must not send its older seed to the one ahead.
  EXPECT_TRUE(ahead->got.empty());
  ASSERT_EQ(behind->got.size(), 1u);
  EXPECT_EQ(behind->got[0], (SeedPush{"home", base::to_bytes("S2"), 2}));
}

TEST_F(Exchange, HooksOnOneSideOnlyStillAdmit) {
  auto log = std::make_shared<SeedLog>();
  // One side has a seed hook and its peer has no hooks at all. This must not stall or fail the
  // exchange, so it is tried with the hook in either role. The log stays empty because both sides
  // are at the same epoch.
  auto [d, a] = exchange({key("home", "s", 1)}, {key("home", "s", 1)}, seed_hooks(log), std::nullopt);
  EXPECT_EQ(d, SubnetSet{"home"});
  EXPECT_EQ(a, SubnetSet{"home"});
  auto [d2, a2] = exchange({key("home", "s", 1)}, {key("home", "s", 1)}, std::nullopt, seed_hooks(log));
  EXPECT_EQ(d2, SubnetSet{"home"});
  EXPECT_EQ(a2, SubnetSet{"home"});
  EXPECT_TRUE(log->got.empty());
}

// `merged` holds the rosters that arrived from the peer, and `asked` holds the accepted sets with
// which this side was asked for its own roster.
struct RosterLog {
  std::mutex mu;
  std::vector<RosterSnapshot> merged;
  std::vector<SubnetSet> asked;
};

MeshHooks roster_hooks(std::shared_ptr<RosterLog> log, RosterSnapshot mine) {
  MeshHooks hooks;
  // Returns the whole roster whatever was accepted. Any entry missing on the other side was
  // therefore cut by the exchange itself and not by this hook.
  hooks.roster_snapshot = [log, mine](const SubnetSet& accepted, const base::Json&) {
    std::lock_guard lock(log->mu);
    log->asked.push_back(accepted);
    return mine;
  };
  hooks.roster_merge = [log](std::vector<store::RosterEntry> m, std::vector<store::Tombstone> t) {
    std::lock_guard lock(log->mu);
    log->merged.push_back(RosterSnapshot{std::move(m), std::move(t)});
  };
  return hooks;
}

// RosterEntry takes the key first and the subnet second, the reverse of this helper's arguments.
// The remaining values are fixed, so two entries are equal exactly when subnet and key are.
store::RosterEntry member(std::string subnet, std::string key) {
  return store::RosterEntry{std::move(key), std::move(subnet), "lab", "mid", std::nullopt, "1", 1};
}

TEST_F(Exchange, RostersCrossCutToTheAcceptedSubnets) {
  auto dlog = std::make_shared<RosterLog>();
  auto alog = std::make_shared<RosterLog>();
  // "a" matches and "b" fails on its seed, so the accepted set is {"a"}. Of the dialer's roster,
  // member d1 and tombstone dt2 belong to "a" and may cross, while d2 and dt belong to "b" and
  // must not.
  RosterSnapshot dmine{{member("a", "d1"), member("b", "d2")}, {{"dt", "b", "1"}, {"dt2", "a", "2"}}};
  RosterSnapshot amine{{member("b", "a1"), member("a", "a2")}, {}};
  auto [d, a] = exchange({key("a", "sa", 1), key("b", "sb", 1)}, {key("a", "sa", 1), key("b", "wrong", 1)},
                         roster_hooks(dlog, dmine), roster_hooks(alog, amine));
  EXPECT_EQ(d, SubnetSet{"a"});
  EXPECT_EQ(a, SubnetSet{"a"});
  ASSERT_EQ(dlog->asked.size(), 1u);
  EXPECT_EQ(dlog->asked[0], SubnetSet{"a"});
  ASSERT_EQ(alog->merged.size(), 1u);
  // The acceptor merges what the dialer sent, cut down to "a". Members and tombstones are both
  // filtered.
  EXPECT_EQ(alog->merged[0], (RosterSnapshot{{member("a", "d1")}, {{"dt2", "a", "2"}}}));
  ASSERT_EQ(dlog->merged.size(), 1u);
  EXPECT_EQ(dlog->merged[0], (RosterSnapshot{{member("a", "a2")}, {}}));
}

TEST_F(Exchange, RejectedPeerStillSwapsRostersFromAnEmptyAcceptedSet) {
  auto dlog = std::make_shared<RosterLog>();
  auto alog = std::make_shared<RosterLog>();
  // The seeds differ, so nothing is accepted. The dialer is still asked for its roster, with an
  // empty set, and its entry for "a" is cut because "a" is not in that set.
  auto [d, a] = exchange({key("a", "x", 1)}, {key("a", "y", 1)}, roster_hooks(dlog, {{member("a", "k")}, {}}),
                         roster_hooks(alog, {}));
  EXPECT_EQ(d, std::nullopt);
  EXPECT_EQ(a, std::nullopt);
  ASSERT_EQ(dlog->asked.size(), 1u);
  EXPECT_TRUE(dlog->asked[0].empty());
  // The merge hook still runs once, with two empty lists, so a merge hook has to cope with an
  // empty roster.
  ASSERT_EQ(alog->merged.size(), 1u);
  EXPECT_EQ(alog->merged[0], RosterSnapshot{});
}

TEST_F(Exchange, OversizedRosterIsNotMergedButAdmissionStands) {
  auto dlog = std::make_shared<RosterLog>();
  auto alog = std::make_shared<RosterLog>();
  RosterSnapshot big;
  // 2000 entries with 40-character keys come to 80000 bytes of keys alone, well past the
  // 65536-byte frame limit. The assertion below confirms this on the encoded message.
  for (int i = 0; i < 2000; ++i) big.members.push_back(member("a", std::string(40, 'k')));
  const std::size_t big_len = encode_roster_message(big.members, big.tombstones).size();
  ASSERT_GT(big_len, MAX_PROOF_FRAME);
  // The capture has to span the whole exchange, since the line is printed while the roster frame
  // is being read.
  testing::internal::CaptureStderr();
  auto [d, a] =
      exchange({key("a", "s", 1)}, {key("a", "s", 1)}, roster_hooks(dlog, big), roster_hooks(alog, {}));
  const std::string err = testing::internal::GetCapturedStderr();
  // Admission was settled by the proofs, so a roster that is not taken must not undo it on either
  // side.
  EXPECT_EQ(d, SubnetSet{"a"});
  EXPECT_EQ(a, SubnetSet{"a"});
  EXPECT_TRUE(alog->merged.empty());
  // The receiver says why it took nothing, once.
  const std::string line = "MESH_FRAME_DROPPED: peer's roster frame of " + std::to_string(big_len) +
                           " bytes exceeds 65536 bytes; not taken\n";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  // The first and last positions are equal only if the marker occurs once.
  EXPECT_EQ(err.find("MESH_FRAME_DROPPED"), err.rfind("MESH_FRAME_DROPPED")) << err;
}

// ---- one real side against a scripted peer ----

base::Bytes frame(base::ByteView body) {
  // Puts the length in front of the body as four bytes, most significant first: a body of 258
  // bytes starts with 00 00 01 02. The tests use this to build frames by hand and not through the
  // code under test.
  base::Bytes out;
  const auto n = static_cast<std::uint32_t>(body.size());
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A bare length header with no body after it, so a test can claim any size without having to send
// it.
base::Bytes raw_length(std::uint32_t n) {
  return base::Bytes{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// Writes `script` as the dialer, then reads until the acceptor's end of stream.
asio::awaitable<Outcome> acceptor_against(PipeByteStream& acceptor, PipeByteStream& peer, base::Bytes script,
                                          std::vector<SubnetKey> keys) {
  using namespace asio::experimental::awaitable_operators;
  // The lambda takes the stream and bytes as parameters because a coroutine keeps its parameters
  // in its own frame, while captures would live in the lambda object.
  auto write = [](PipeByteStream& s, base::Bytes bytes) -> asio::awaitable<bool> {
    base::Status st = co_await s.write_all(bytes);
    co_return st.ok();
  };
  auto result = co_await (accept_seed_proof(acceptor, side(SeedProofRole::Acceptor, std::move(keys))) &&
                          write(peer, std::move(script)));
  co_return std::get<0>(result);
}

// Plays one real side against a peer written out by hand, so malformed or badly timed input can be
// sent that a real peer would not produce.
class Scripted : public Exchange {
 protected:
  Outcome acceptor_reads(base::Bytes script) {
    // `peer` stays open until the run is over. The acceptor therefore sees no end of stream, and
    // its refusal has to come from the bytes it was sent.
    auto [peer, acc] = testsupport::byte_stream_pair(rt_->executor());
    auto out = testsupport::run_with_deadline(
        *rt_, acceptor_against(acc, peer, std::move(script), {key("home", "s", 1)}));
    EXPECT_TRUE(out.has_value());
    // The fallback is a set that no test expects and not nullopt, so an exchange that hangs can't
    // pass for a refusal.
    return out.value_or(SubnetSet{"not finished"});
  }
};

TEST_F(Scripted, ZeroLengthFrameRefused) { EXPECT_EQ(acceptor_reads(raw_length(0)), std::nullopt); }

TEST_F(Scripted, OversizedFrameRefusedBeforeItsBody) {
  // This is one byte over the limit of 65536. No body follows, so an acceptor that did not refuse
  // on the length alone would be left waiting for it.
  EXPECT_EQ(acceptor_reads(raw_length(65537)), std::nullopt);
}

TEST_F(Scripted, ProofsWhereOfferExpectedRefused) {
  // The message itself is well formed and correctly framed. What is wrong is its kind, since the
  // first frame from a dialer has to be an offer.
  auto body = mesh::encode_proof_msg(mesh::Proofs{});
  EXPECT_EQ(acceptor_reads(frame(body)), std::nullopt);
}

TEST_F(Scripted, Value0Refused) {
  // Value0 can be encoded like the other messages but is not accepted in place of an offer.
  auto body = mesh::encode_proof_msg(mesh::Value0{});
  EXPECT_EQ(acceptor_reads(frame(body)), std::nullopt);
}

TEST_F(Scripted, EarlyEndRefused) {
  auto body = mesh::encode_proof_msg(mesh::Offer{mesh::Nonce{}, {"home"}});
  auto f = frame(body);
  // The header still promises the full body, but the last three bytes are missing.
  f.resize(f.size() - 3);
  auto [peer, acc] = testsupport::byte_stream_pair(rt_->executor());
  auto task = [](PipeByteStream& acc, PipeByteStream& peer, base::Bytes bytes) -> asio::awaitable<Outcome> {
    using namespace asio::experimental::awaitable_operators;
    auto finish_after = [](PipeByteStream& s, base::Bytes b) -> asio::awaitable<void> {
      // The write half is shut after the short frame, so the acceptor's read meets the end of the
      // stream and does not wait for three more bytes.
      base::Status st = co_await s.write_all(b);
      (void)st;
      (void)s.end().writer.shutdown();
    };
    std::vector<SubnetKey> keys;
    keys.push_back(key("home", "s", 1));
    // finish_after returns nothing, so && yields the acceptor's outcome directly and not a tuple,
    // and no std::get is needed.
    auto r = co_await (accept_seed_proof(acc, side(SeedProofRole::Acceptor, std::move(keys))) &&
                       finish_after(peer, std::move(bytes)));
    co_return r;
  };
  auto out = testsupport::run_with_deadline(*rt_, task(acc, peer, std::move(f)));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, std::nullopt);
}

TEST_F(Scripted, SilentDialerIsCutOffByTheBound) {
  auto [peer, acc] = testsupport::byte_stream_pair(rt_->executor());
  // The peer's end stays open and sends nothing, so the 200 ms bound passed here is the one thing
  // that can end the exchange. It has to end as a normal refusal, before the test's own deadline.
  auto out = testsupport::run_with_deadline(
      *rt_, accept_seed_proof(acc, side(SeedProofRole::Acceptor, {key("home", "s", 1)}),
                              std::chrono::milliseconds(200)));
  ASSERT_TRUE(out.has_value()) << "the bound did not end the exchange";
  EXPECT_EQ(*out, std::nullopt);
}

// The acceptor's answer names a subnet the dialer does not hold: the dialer refuses and
// finishes its send half.
TEST_F(Scripted, DialerRefusesAnUnknownNameAndFinishes) {
  auto [dial, peer] = testsupport::byte_stream_pair(rt_->executor());
  auto task = [](PipeByteStream& dial, PipeByteStream& peer) -> asio::awaitable<std::pair<Outcome, bool>> {
    using namespace asio::experimental::awaitable_operators;
    auto fake_acceptor = [](PipeByteStream& s) -> asio::awaitable<bool> {
      // The dialer speaks first, so its offer is read before the answer is sent.
      auto offer = co_await read_proof_frame(s, MAX_PROOF_FRAME);
      if (!offer) co_return false;
      const base::Bytes body = mesh::encode_proof_msg(mesh::Offer{mesh::Nonce{}, {"zzz"}});
      if (!co_await write_proof_frame(s, body)) co_return false;
      // Next on the wire must be the dialer's end of stream, with nothing before it.
      auto rest = co_await s.read_exact(1);
      // Had the dialer sent proofs or anything else, the read would have found a byte and this
      // would be false. A failed read means that the dialer ended its half without sending more.
      co_return !rest.ok();
    };
    std::vector<SubnetKey> keys;
    keys.push_back(key("home", "s", 1));
    auto r = co_await (run_seed_proof_on(dial, side(SeedProofRole::Dialer, std::move(keys))) &&
                       fake_acceptor(peer));
    co_return std::make_pair(std::get<0>(r), std::get<1>(r));
  };
  auto out = testsupport::run_with_deadline(*rt_, task(dial, peer));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->first, std::nullopt);
  // True only if the dialer's offer arrived, the answer was written, and nothing but the end of
  // the stream followed.
  EXPECT_TRUE(out->second);
}

TEST_F(Scripted, FramesOnTheWireInOrder) {
  // A recording acceptor: the dialer's offer lists every name, in order, duplicates included.
  auto [dial, peer] = testsupport::byte_stream_pair(rt_->executor());
  auto task = [](PipeByteStream& dial, PipeByteStream& peer) -> asio::awaitable<std::vector<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    auto recorder = [](PipeByteStream& s) -> asio::awaitable<std::vector<std::string>> {
      auto f = co_await read_proof_frame(s, MAX_PROOF_FRAME);
      if (!f) co_return std::vector<std::string>{};
      auto msg = mesh::decode_proof_msg(*f);
      // An offer without names gives the dialer an answer to act on. Without it the dialer would
      // go on waiting for one while this side had already finished.
      const base::Bytes empty = mesh::encode_proof_msg(mesh::Offer{});
      (void)co_await write_proof_frame(s, empty);
      // On any failure the recorder returns an empty list, which can't equal the three names
      // expected below.
      if (!msg || !std::holds_alternative<mesh::Offer>(*msg)) co_return std::vector<std::string>{};
      co_return std::get<mesh::Offer>(*msg).names;
    };
    std::vector<SubnetKey> keys;
    keys.push_back(key("b", "s", 1));
    keys.push_back(key("a", "s", 1));
    // "b" comes again with a different seed and epoch, so the keys differ although the name
    // repeats.
    keys.push_back(key("b", "t", 2));
    auto r =
        co_await (run_seed_proof_on(dial, side(SeedProofRole::Dialer, std::move(keys))) && recorder(peer));
    co_return std::get<1>(r);
  };
  auto out = testsupport::run_with_deadline(*rt_, task(dial, peer));
  ASSERT_TRUE(out.has_value());
  // The offer carries the names as they were given. Sorting and dropping of repeats show up in the
  // common list and not in this frame.
  EXPECT_EQ(*out, (std::vector<std::string>{"b", "a", "b"}));
}

}  // namespace
}  // namespace orv::net::mesh
