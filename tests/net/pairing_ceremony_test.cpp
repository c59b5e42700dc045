/*
 * Runs the joiner and the member of a pairing ceremony against each other inside one process and
 * checks what each side returns, stores and counts at the rate limiter. The frames go Hello,
 * Announce, Spake1, Spake2, Confirm, Done, Seed, with an Abort where the member refuses. Tests
 * with two real sides go through a fixture that holds both sides' keys, stores and one limiter,
 * and pass the clock in as a number. Other tests replace one side with a hand-written script, a
 * stream that acknowledges late or goes silent, or a fake connection, to reach orders of events
 * that two well-behaved sides never produce.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <string>

#include "net/pairing/initiator.hpp"
#include "net/pairing/responder.hpp"
#include "net/pairing/spake.hpp"
#include "support/membership_streams.hpp"

namespace orv::net::pairing {
namespace {

using namespace asio::experimental::awaitable_operators;
using testsupport::PipeByteStream;

constexpr std::uint64_t STEP = 1000;
// A TOTP step lasts 30 seconds, so NOW = 30005 lies 5 seconds into step 1000. Adding or
// subtracting 30 moves exactly one step, with no rounding at a boundary to think about.
constexpr std::uint64_t NOW = STEP * 30 + 5;

// The bytes count up from 0x10, so they all differ and a seed that arrives shifted, cut or
// reordered cannot compare equal.
Seed lab_seed() {
  Seed s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(0x10 + i);
  return s;
}

// Label and machine id are derived from the key, so an entry that was mixed up with another on the
// way shows in a plain comparison. Tests that need two versions of one entry change a field
// afterwards.
store::RosterEntry entry(std::string key, std::string subnet, std::uint64_t lease) {
  store::RosterEntry e;
  e.pubkey_hex = std::move(key);
  e.subnet = std::move(subnet);
  e.label = "label-" + e.pubkey_hex;
  e.machine_id = "mid-" + e.pubkey_hex;
  e.last_seen = "1700000000";
  e.lease_epoch = lease;
  return e;
}

// What the two sides returned from the same ceremony. They are kept apart because they can fail
// with different errors, as with a malformed stored seed.
struct Outcomes {
  base::Status joiner;
  base::Result<JoinerInfo> member;
};

// The member starts out holding the subnet and its roster, the joiner starts with empty stores.
// GoogleTest builds a new fixture for each test, so state carries over only between several runs
// inside one test.
class PairingCeremony : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = base::Runtime::start("pair-cer-test", 2);
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(rt.value());
    joiner_ = proto::generate_signing_key();
    member_ = proto::generate_signing_key();
    ASSERT_TRUE(store::create_subnet(member_subnets_, "lab", lab_seed(), 7).ok());
    // Both subnets have the same seed, so only the name and the epoch (7 against 1) tell them
    // apart. A member that looked up the wrong one would be caught by the epoch.
    ASSERT_TRUE(store::create_subnet(member_subnets_, "other", lab_seed(), 1).ok());
    member_roster_.members = {entry(proto::public_key_hex(member_.public_key), "lab", 3),
                              entry("bb", "lab", 2), entry("cc", "other", 1)};
    // One entry gets an address with a direct and a relay part, so comparing whole entries after
    // the join also covers this nested value. The member's own entry stays without one, which
    // covers the other case.
    member_roster_.members[1].address = base::Json::parse(
        R"({"id":"3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29","addrs":[{"Ip":"127.0.0.1:4433"},{"Relay":"https://relay.invalid/"}]})");
    member_roster_.tombstones = {{"dd", "lab", "111"}, {"ee", "other", "222"}};
  }

  // Only the code is required, because it is what most tests vary. The joiner's step comes from
  // now and lag together: NOW + 30 with lag 1 gives 1001 - 1 = 1000.
  InitiatorParams params(std::string code, std::uint64_t now = NOW, std::uint64_t lag = 0) {
    InitiatorParams p;
    p.own_key = joiner_.public_key;
    p.subnet = "lab";
    p.code = std::move(code);
    p.now = now;
    p.step_lag = lag;
    p.intro = Intro{"laptop", "m-joiner"};
    return p;
  }

  // Each side owns its end of the pipe and drops it when it returns, as a connection's stream
  // is released, so the other side never waits on a peer that has gone.
  static asio::awaitable<base::Status> joiner_side(PipeByteStream s, proto::KeyBytes peer, InitiatorParams p,
                                                   store::SubnetStore& subnets, store::RosterStore& roster) {
    co_return co_await run_initiator(s, peer, std::move(p), subnets, roster);
  }
  static asio::awaitable<base::Result<JoinerInfo>> member_side(PipeByteStream s, proto::KeyBytes peer,
                                                               proto::PublicKey own,
                                                               const store::SubnetStore& subnets,
                                                               const store::RosterStore& roster,
                                                               RateLimiter& limiter, std::uint64_t now) {
    co_return co_await accept_responder(s, peer, own, subnets, roster, limiter, now);
  }

  // The member's time is passed apart from the joiner's p.now, so a test can let the two clocks
  // disagree. The && operator resumes only when both sides have ended, so the stores and the
  // limiter are settled when the outcomes are read.
  asio::awaitable<std::optional<Outcomes>> both(InitiatorParams p, std::uint64_t member_now) {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = testsupport::byte_stream_pair(ex);
    auto [j, m] = co_await (
        joiner_side(std::move(a), member_.public_key.bytes, std::move(p), joiner_subnets_, joiner_roster_) &&
        member_side(std::move(b), joiner_.public_key.bytes, member_.public_key, member_subnets_,
                    member_roster_, limiter_, member_now));
    co_return std::optional<Outcomes>(Outcomes{std::move(j), std::move(m)});
  }

  // Coming back without outcomes is recorded as a test failure, and both results are then filled
  // with an error. The caller's own checks thus fail in the normal way instead of reading an empty
  // optional.
  Outcomes run(InitiatorParams p, std::uint64_t member_now = NOW) {
    auto r = testsupport::run_with_deadline(*rt_, both(std::move(p), member_now));
    if (!r || !*r) {
      ADD_FAILURE() << "ceremony did not finish before the deadline";
      return Outcomes{pairing_io_error("deadline"), pairing_io_error("deadline")};
    }
    return std::move(**r);
  }

  // Turns either kind of result into one string, so a test can compare success and failure alike
  // and a mismatch prints the actual error message.
  static std::string text(const base::Status& s) { return s.ok() ? "ok" : s.error().message; }
  static std::string text(const base::Result<JoinerInfo>& r) { return r.ok() ? "ok" : r.error().message; }

  std::unique_ptr<base::Runtime> rt_;
  proto::SigningKey joiner_, member_;
  store::SubnetStore member_subnets_, joiner_subnets_;
  store::RosterStore member_roster_, joiner_roster_;
  RateLimiter limiter_;
};

TEST_F(PairingCeremony, SuccessStoresSeedEpochAndRoster) {
  auto out = run(params(totp_code(lab_seed(), STEP)));
  ASSERT_TRUE(out.joiner.ok()) << text(out.joiner);
  ASSERT_TRUE(out.member.ok()) << text(out.member);
  EXPECT_EQ(out.member.value(),
            (JoinerInfo{proto::public_key_hex(joiner_.public_key), "lab", Intro{"laptop", "m-joiner"}}));

  // The seed and the epoch must come from the member's store, since the joiner had nothing before.
  // Epoch 7 belongs to "lab" alone there.
  const auto* rec = store::find_subnet(joiner_subnets_, "lab");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(store::subnet_seed(*rec), std::optional<store::SubnetSeed>(lab_seed()));
  EXPECT_EQ(rec->epoch, 7u);
  EXPECT_EQ(store::find_subnet(joiner_subnets_, "other"), nullptr);

  // Only the subnet's members and tombstones travel, with everything but the subnet intact.
  ASSERT_EQ(joiner_roster_.members.size(), 2u);
  EXPECT_EQ(joiner_roster_.members[0], member_roster_.members[0]);
  EXPECT_EQ(joiner_roster_.members[1], member_roster_.members[1]);
  ASSERT_EQ(joiner_roster_.tombstones.size(), 1u);
  EXPECT_EQ(joiner_roster_.tombstones[0], (store::Tombstone{"dd", "lab", "111"}));

  // A success clears the subnet at the limiter.
  ASSERT_NE(limiter_.entry("lab"), nullptr);
  EXPECT_EQ(*limiter_.entry("lab"), RateEntry{});
}

// A stream that acknowledges as a QUIC stream does, at its latest: the member's write
// completes only once the joiner has taken in the bytes and acknowledges them, which it does
// when it next reads (or waits to read); a joiner that lets go of its end first asks the member
// to stop, and a write still waiting for its acknowledgement fails.
struct AckLedger {
  std::size_t sent = 0;   // bytes the member wrote
  std::size_t taken = 0;  // bytes the joiner read
  std::size_t acked = 0;  // bytes the joiner acknowledged
  bool stopped = false;   // the joiner let go of its end
};

// Reports a write as done only when the ledger shows that the other side has acknowledged it. The
// bytes go into the pipe first; waiting before that would block for ever, as the joiner could
// never read them.
class AckedMemberStream final : public net::ByteStream {
 public:
  AckedMemberStream(PipeByteStream s, std::shared_ptr<AckLedger> l) : s_(std::move(s)), l_(std::move(l)) {}
  asio::awaitable<base::Status> write_all(base::ByteView bytes) override {
    if (auto st = co_await s_.write_all(bytes); !st.ok()) co_return st;
    l_->sent += bytes.size();
    // The acknowledgement is tested before the stop flag, so a write that was fully acknowledged
    // succeeds even if the joiner has already gone. Only a write with bytes still open fails.
    while (l_->acked < l_->sent) {
      if (l_->stopped) co_return base::Error{base::ErrorKind::Other, "stream stopped by peer"};
      (void)co_await base::sleep_for(std::chrono::milliseconds(1));
    }
    co_return base::ok();
  }
  asio::awaitable<base::Result<base::Bytes>> read_exact(std::size_t n) override {
    co_return co_await s_.read_exact(n);
  }
  asio::awaitable<base::Status> finish() override { co_return co_await s_.finish(); }

 private:
  PipeByteStream s_;
  std::shared_ptr<AckLedger> l_;
};

class AckingJoinerStream final : public net::ByteStream {
 public:
  AckingJoinerStream(PipeByteStream s, std::shared_ptr<AckLedger> l) : s_(std::move(s)), l_(std::move(l)) {}
  // Declaring a destructor suppresses the implicit move constructor, so it is asked for here. The
  // stream is moved into the coroutine's parameter, and the move leaves l_ null in the source.
  AckingJoinerStream(AckingJoinerStream&&) = default;
  ~AckingJoinerStream() {
    // A moved-from stream has no ledger and must not report a stop; only the object that ends up
    // inside the joiner's coroutine does. Bytes that were read but not followed by another read
    // stay unacknowledged at this point.
    if (l_) l_->stopped = true;
  }
  asio::awaitable<base::Status> write_all(base::ByteView bytes) override {
    co_return co_await s_.write_all(bytes);
  }
  asio::awaitable<base::Result<base::Bytes>> read_exact(std::size_t n) override {
    // Acknowledges what earlier reads took before starting to wait. If one read takes 4 bytes and
    // the next asks for 100, the 4 are acknowledged at once, while the 100 must wait for a third
    // read.
    l_->acked = l_->taken;
    auto got = co_await s_.read_exact(n);
    if (got.ok()) l_->taken += n;
    co_return got;
  }
  asio::awaitable<base::Status> finish() override { co_return co_await s_.finish(); }

 private:
  PipeByteStream s_;
  std::shared_ptr<AckLedger> l_;
};

// The member's last write is acknowledged only if the joiner waits for the member's end of
// stream: a joiner that holds the seed never leaves the member counting a failed ceremony.
TEST_F(PairingCeremony, SeedWriteIsAcknowledgedBeforeTheJoinerLetsGo) {
  // Both ends share one ledger: the joiner's reads move the counters that the member's writes wait
  // for.
  auto ledger = std::make_shared<AckLedger>();
  auto both_acked = [&]() -> asio::awaitable<std::optional<Outcomes>> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = testsupport::byte_stream_pair(ex);
    // Each side takes its stream by value, so the stream ends with the coroutine and not with the
    // test. The joiner's stop is therefore signalled when the joiner is done, while the member may
    // still be waiting. The lambdas capture nothing, so their coroutines do not depend on the
    // lambda objects.
    auto joiner = [](AckingJoinerStream s, proto::KeyBytes peer, InitiatorParams p,
                     store::SubnetStore& subnets,
                     store::RosterStore& roster) -> asio::awaitable<base::Status> {
      co_return co_await run_initiator(s, peer, std::move(p), subnets, roster);
    };
    auto member = [](AckedMemberStream s, proto::KeyBytes peer, proto::PublicKey own,
                     const store::SubnetStore& subnets, const store::RosterStore& roster,
                     RateLimiter& limiter, std::uint64_t now) -> asio::awaitable<base::Result<JoinerInfo>> {
      co_return co_await accept_responder(s, peer, own, subnets, roster, limiter, now);
    };
    auto [j, m] = co_await (joiner(AckingJoinerStream(std::move(a), ledger), member_.public_key.bytes,
                                   params(totp_code(lab_seed(), STEP)), joiner_subnets_, joiner_roster_) &&
                            member(AckedMemberStream(std::move(b), ledger), joiner_.public_key.bytes,
                                   member_.public_key, member_subnets_, member_roster_, limiter_, NOW));
    co_return std::optional<Outcomes>(Outcomes{std::move(j), std::move(m)});
  };
  auto r = testsupport::run_with_deadline(*rt_, both_acked());
  ASSERT_TRUE(r && *r) << "ceremony did not finish before the deadline";
  EXPECT_TRUE((*r)->joiner.ok()) << text((*r)->joiner);
  EXPECT_TRUE((*r)->member.ok()) << text((*r)->member);
  // Had the joiner left right after reading the Seed, the member's last write would have failed
  // and the entry would not be back at its initial value.
  ASSERT_NE(limiter_.entry("lab"), nullptr);
  EXPECT_EQ(*limiter_.entry("lab"), RateEntry{});
}

TEST_F(PairingCeremony, PreviousStepWithLagOne) {
  // The joiner is one step further on and types the code shown in the step before.
  auto out = run(params(totp_code(lab_seed(), STEP), NOW + 30, 1), NOW + 30);
  // Both clocks read 30035, which is step 1001. The lag takes the joiner back to step 1000, which
  // matches the typed code and is one step from the member's, so inside the window.
  EXPECT_TRUE(out.joiner.ok()) << text(out.joiner);
  EXPECT_TRUE(out.member.ok()) << text(out.member);
}

TEST_F(PairingCeremony, NeighbourStepsPassTheWindow) {
  // Joiner a step ahead of the member, and a step behind.
  auto ahead = run(params(totp_code(lab_seed(), STEP + 1), NOW + 30), NOW);
  EXPECT_TRUE(ahead.joiner.ok()) << text(ahead.joiner);
  // Without this the second run would find "lab" already stored and would no longer be a first
  // join.
  joiner_subnets_ = {};
  auto behind = run(params(totp_code(lab_seed(), STEP - 1), NOW - 30), NOW);
  EXPECT_TRUE(behind.joiner.ok()) << text(behind.joiner);
}

TEST_F(PairingCeremony, WrongCodeFailsAtConfirmationAndCountsAsFailure) {
  const std::string right = totp_code(lab_seed(), STEP);
  // The real code could by chance be the constant chosen as wrong, so a second constant steps in
  // for that case.
  const std::string wrong = right == "000000" ? "000001" : "000000";
  auto out = run(params(wrong));
  EXPECT_EQ(text(out.joiner), "key confirmation failed — pairing aborted");
  EXPECT_EQ(text(out.member), "key confirmation failed — pairing aborted");
  // The message alone would not show that the typed detail survives inside the general error;
  // callers that sort failures by kind depend on it.
  const PairingError* failure = base::detail_of<PairingError>(out.joiner.error());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->kind, PairingError::Kind::Auth);
  EXPECT_TRUE(joiner_subnets_.subnets.empty());
  EXPECT_TRUE(joiner_roster_.members.empty());
  ASSERT_NE(limiter_.entry("lab"), nullptr);
  EXPECT_EQ(limiter_.entry("lab")->failures, 1u);
  // A first failure locks the subnet for one second, counted from the member's time of the
  // ceremony.
  EXPECT_EQ(limiter_.entry("lab")->locked_until, NOW + 1);
}

TEST_F(PairingCeremony, StepOutsideTheWindow) {
  // These times are steps 998 and 1002, each two away from the member's 1000 and so the nearest
  // ones outside the window. The code is right for the joiner's step, which leaves the window as
  // the only reason to reject.
  for (std::uint64_t joiner_now : {NOW - 60, NOW + 60}) {
    auto out = run(params(totp_code(lab_seed(), step_of(joiner_now).step), joiner_now), NOW);
    EXPECT_EQ(text(out.joiner), "pairing rejected: TOTP step outside the ±1 window");
    EXPECT_EQ(text(out.member), "pairing rejected: TOTP step outside the ±1 window");
    EXPECT_TRUE(joiner_subnets_.subnets.empty());
    // Clears what the first round left behind, so the second is judged by the window and not by a
    // lock or a ceremony still open.
    limiter_ = RateLimiter{};
  }
}

TEST_F(PairingCeremony, UnknownSubnetLeavesTheLimiterAlone) {
  // The code is arbitrary, because the member has no seed for this name to check it against.
  auto p = params("123456");
  p.subnet = "nowhere";
  auto out = run(std::move(p));
  EXPECT_EQ(text(out.joiner), "pairing rejected: unknown subnet nowhere");
  EXPECT_EQ(text(out.member), "pairing rejected: unknown subnet nowhere");
  // Names come from the remote side, so a subnet the member does not hold must not create an
  // entry; otherwise each invented name would make the limiter grow.
  EXPECT_EQ(limiter_.entry("nowhere"), nullptr);
}

TEST_F(PairingCeremony, BusyRefusal) {
  // begin_ceremony returns nullopt when it admits a ceremony. This one is begun ten seconds
  // earlier and never ended, so it still occupies the subnet when the real joiner arrives.
  ASSERT_EQ(limiter_.begin_ceremony("lab", NOW - 10), std::nullopt);
  auto out = run(params(totp_code(lab_seed(), STEP)));
  EXPECT_EQ(text(out.joiner), "pairing refused: a pairing ceremony is already active for this subnet");
  // The member's error is compared as a whole value, while the joiner's message is rebuilt from
  // the Abort frame, so both ways of reporting the refusal are covered.
  EXPECT_EQ(out.member.error(), pairing_refused(Refusal::busy()));
  EXPECT_TRUE(joiner_subnets_.subnets.empty());
}

TEST_F(PairingCeremony, RateLimitedRefusal) {
  ASSERT_EQ(limiter_.begin_ceremony("lab", NOW), std::nullopt);
  limiter_.ceremony_failed("lab", NOW);
  // The first failure locks until NOW + 1, and a begin at exactly that second is admitted, so the
  // end of a lock is exclusive. The second failure locks for two seconds from there, and a joiner
  // at NOW is told to wait 3.
  ASSERT_EQ(limiter_.begin_ceremony("lab", NOW + 1), std::nullopt);
  limiter_.ceremony_failed("lab", NOW + 1);  // locked until NOW + 3
  auto out = run(params(totp_code(lab_seed(), STEP)));
  EXPECT_EQ(text(out.joiner), "pairing refused: pairing rate-limited — retry in 3s");
  EXPECT_EQ(out.member.error(), pairing_refused(Refusal::rate_limited(3)));
  EXPECT_EQ(limiter_.entry("lab")->failures, 2u);  // a refusal is not a failure
}

// A joiner's stream that holds its Hello and then stays silent. A read with nothing left waits
// until it is cancelled and then fails, as a QUIC stream's read does; before it waits, it lets
// the test know through `silent`.
class SilentAfterHelloStream final : public net::ByteStream {
 public:
  // The timer is held by reference and must outlive the stream.
  SilentAfterHelloStream(base::Bytes hello, asio::steady_timer& silent)
      : pending_(std::move(hello)), silent_(silent) {}
  // Writes are accepted and thrown away, so the member gets past its Announce and reaches the read
  // at which it is meant to hang.
  asio::awaitable<base::Status> write_all(base::ByteView) override { co_return base::ok(); }
  asio::awaitable<base::Status> finish() override { co_return base::ok(); }
  asio::awaitable<base::Result<base::Bytes>> read_exact(std::size_t n) override {
    // Hands out exactly the bytes asked for, because the member reads the length and the body of a
    // frame separately.
    if (pending_.size() >= n) {
      base::Bytes out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
      co_return out;
    }
    // Moving the expiry into the past works in either order: a wait already pending is cancelled,
    // and one started later ends at once.
    silent_.expires_at(asio::steady_timer::time_point::min());
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
    // as_tuple delivers the cancellation as an error code instead of an exception, so the read can
    // end with an ordinary error result.
    auto [ec] = co_await never.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return base::Error{base::ErrorKind::Other, ec ? "read aborted" : "read timed out"};
  }

 private:
  base::Bytes pending_;
  asio::steady_timer& silent_;
};

// A joiner that sends its Hello and goes silent holds the ceremony until the handler's timeout
// drops it. Nothing is reported for a dropped ceremony: the subnet stays busy for the minute
// after its start, and the first begin after that counts it as failed and is refused for the
// second the failure locks.
TEST_F(PairingCeremony, DroppedCeremonyCountsAsFailedAtTheNextBegin) {
  auto task = [this]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    const base::Bytes body = encode_hello("lab", STEP, std::nullopt);
    const auto n = static_cast<std::uint32_t>(body.size());
    // The stream is filled directly and not through write_pairing_frame, so the length prefix is
    // built by hand: four bytes, highest first. A body of 300 bytes would give 0, 0, 1, 44.
    base::Bytes hello{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    hello.insert(hello.end(), body.begin(), body.end());
    asio::steady_timer silent(ex, std::chrono::hours(24));
    auto member = [&]() -> asio::awaitable<base::Result<JoinerInfo>> {
      SilentAfterHelloStream stream(hello, silent);
      co_return co_await accept_responder(stream, joiner_.public_key.bytes, member_.public_key,
                                          member_subnets_, member_roster_, limiter_, NOW);
    };
    // Once the member waits for the joiner's Spake1, its ceremony is dropped as a timeout
    // drops it.
    auto until_silent = [&]() -> asio::awaitable<void> {
      (void)co_await silent.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    };
    // The side that ends first cancels the other, and || resumes only after both have ended, so
    // the limiter is no longer in use when it is checked below. Index 0 means that the member
    // returned before it was cut off, which would defeat the test.
    auto r = co_await (member() || until_silent());
    if (r.index() == 0) co_return "member ended on its own: " + text(std::get<0>(r));
    co_return "dropped";
  };
  auto r = testsupport::run_with_deadline(*rt_, task());
  ASSERT_TRUE(r.has_value()) << "the dropped ceremony did not end before the deadline";
  ASSERT_EQ(*r, "dropped");
  ASSERT_NE(limiter_.entry("lab"), nullptr);
  // The entry still carries its start time, with no failure and no lock, which is the state of a
  // ceremony in progress.
  EXPECT_EQ(*limiter_.entry("lab"), (RateEntry{NOW, 0, 0}));

  // The three calls are one second apart around the limit: the last busy second, then the second
  // in which the old ceremony turns into a failure with a one-second lock, then the first admitted
  // begin. That last begin keeps the failure count.
  EXPECT_EQ(limiter_.begin_ceremony("lab", NOW + CEREMONY_BUSY_SECS - 1), Refusal::busy());
  EXPECT_EQ(limiter_.begin_ceremony("lab", NOW + CEREMONY_BUSY_SECS), Refusal::rate_limited(1));
  EXPECT_EQ(limiter_.begin_ceremony("lab", NOW + CEREMONY_BUSY_SECS + 1), std::nullopt);
  EXPECT_EQ(limiter_.entry("lab")->failures, 1u);
}

TEST_F(PairingCeremony, MalformedStoredSeed) {
  // The subnet is still found by name, so the ceremony begins and the fault shows only when the
  // seed is needed. The member reports the real cause, the joiner sees no more than a failed
  // confirmation, and the limiter counts it.
  member_subnets_.subnets[0].seed_hex = "abc";
  auto out = run(params(totp_code(lab_seed(), STEP)));
  EXPECT_EQ(text(out.member), "pairing wire protocol error: stored seed is malformed");
  EXPECT_EQ(text(out.joiner), "key confirmation failed — pairing aborted");
  EXPECT_EQ(limiter_.entry("lab")->failures, 1u);
}

TEST_F(PairingCeremony, RosterTooLargeForTheSeedFrameIsTrimmedAndTheJoinSucceeds) {
  // 40 members with 2000-byte labels make a Seed frame beyond 80 KB: the joiner with the
  // right code still gets the seed, tombstones go first, then the oldest members' labels,
  // and one line says so.
  for (int i = 0; i < 40; ++i) {
    auto e = entry("k" + std::to_string(i), "lab", 1);
    e.label = std::string(2000, 'x');
    // These times are later than the 1700000000 of the fixture's entries and rise with i, so the
    // last one added is the newest. The member's own entry is among the oldest, and keeping its
    // label cannot be a result of its age.
    e.last_seen = std::to_string(1700000100 + i);
    member_roster_.members.push_back(e);
  }
  testing::internal::CaptureStderr();
  auto out = run(params(totp_code(lab_seed(), STEP)));
  // Collected before the first ASSERT, so that one returning early cannot leave standard error
  // captured for later tests.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out.member.ok()) << text(out.member);
  ASSERT_TRUE(out.joiner.ok()) << text(out.joiner);
  // A right code is no failure at the limiter.
  if (const auto* e = limiter_.entry("lab")) {
    EXPECT_EQ(e->failures, 0u);
  }
  ASSERT_EQ(joiner_subnets_.subnets.size(), 1u);
  EXPECT_EQ(joiner_subnets_.subnets[0].epoch, 7u);
  // Every member of the subnet arrives; the tombstone was dropped first.
  EXPECT_EQ(joiner_roster_.members.size(), 42u);
  EXPECT_TRUE(joiner_roster_.tombstones.empty());
  // The member's own entry and the newest members keep their labels.
  std::size_t labelled = 0;
  for (const auto& m : joiner_roster_.members) {
    if (m.pubkey_hex == proto::public_key_hex(member_.public_key)) {
      EXPECT_FALSE(m.label.empty());
    }
    if (!m.label.empty()) ++labelled;
  }
  // The bounds show that trimming took some labels but stopped early, without tying the test to
  // the exact frame limit.
  EXPECT_GT(labelled, 20u);
  EXPECT_LT(labelled, 42u);
  // Trimming must not reorder the roster: the newest member was added last and is still last, with
  // its full label.
  EXPECT_TRUE(joiner_roster_.members.back().label == std::string(2000, 'x'));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("PAIRING_ROSTER_TRIMMED: subnet 'lab': "), std::string::npos) << err;
}

TEST_F(PairingCeremony, ExistingSubnetKeepsItsSeedButMergesTheRoster) {
  // The joiner already holds "lab" with another seed and epoch 99. The join succeeds all the same,
  // because the ceremony depends on the typed code and not on what the joiner has stored.
  Seed other{};
  other.fill(0xee);
  ASSERT_TRUE(store::create_subnet(joiner_subnets_, "lab", other, 99).ok());
  joiner_roster_.members = {entry("bb", "lab", 2)};  // same lease: kept as it is
  joiner_roster_.members[0].label = "mine";
  auto out = run(params(totp_code(lab_seed(), STEP)));
  ASSERT_TRUE(out.joiner.ok()) << text(out.joiner);
  EXPECT_EQ(store::subnet_seed(joiner_subnets_.subnets[0]), std::optional<store::SubnetSeed>(other));
  EXPECT_EQ(joiner_subnets_.subnets[0].epoch, 99u);
  ASSERT_EQ(joiner_roster_.members.size(), 2u);
  // The lease of "bb" is equal on both sides, so the local label wins, while the member's own
  // entry is new here and gets appended.
  EXPECT_EQ(joiner_roster_.members[0].label, "mine");
  EXPECT_EQ(joiner_roster_.members[1].pubkey_hex, proto::public_key_hex(member_.public_key));
}

// ---- one side played by hand ----

asio::awaitable<std::string> member_against_script(const store::SubnetStore& subnets,
                                                   const store::RosterStore& roster, RateLimiter& limiter,
                                                   proto::SigningKey joiner, proto::SigningKey member,
                                                   bool first_abort) {
  // The real member runs against a joiner played step by step. The result is what the script saw,
  // a bar, and the member's outcome. Both pipe ends live in this function until both sides have
  // returned, so an end of stream seen by the script comes from the member finishing its side, not
  // from the pipe being dropped.
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = testsupport::byte_stream_pair(ex);
  auto script = [&]() -> asio::awaitable<std::string> {
    if (first_abort) {
      (void)co_await write_pairing_frame(a, encode_abort(1, 0));
      co_return "";
    }
    (void)co_await write_pairing_frame(a, encode_hello("lab", STEP, std::nullopt));
    auto announce = co_await read_pairing_frame(a);
    if (!announce.ok()) co_return "no announce";
    // The transcript must match the member's in each part: name, epoch 7, step, and the keys with
    // the joiner's first. Any difference would break the exchange before the tag under test is
    // looked at.
    Transcript t{"lab", 7, STEP, joiner.public_key, member.public_key};
    auto init = spake_initiator_start(t, totp_code(lab_seed(), STEP));
    (void)co_await write_pairing_frame(a, encode_spake1(init.msg));
    auto s2 = co_await read_pairing_frame(a);
    if (!s2.ok()) co_return "no spake2";
    // The exchange above used the right code, so this tag, which was not derived from it, is the
    // only thing wrong.
    Tag bogus{};
    (void)co_await write_pairing_frame(a, encode_confirm(bogus));
    auto done = co_await read_pairing_frame(a);
    // A second read after Done shows whether anything follows. An end of stream here is the proof
    // that no Seed was sent.
    auto after = co_await read_pairing_frame(a);
    std::string seen = done.ok() && std::holds_alternative<DoneFrame>(done.value())
                           ? (std::get<DoneFrame>(done.value()).accepted ? "done true" : "done false")
                           : "no done";
    co_return seen + ", then " +
        (after.ok() ? std::string(frame_name(after.value())) : after.error().message);
  };
  auto [seen, result] = co_await (script() && accept_responder(b, joiner.public_key.bytes, member.public_key,
                                                               subnets, roster, limiter, NOW));
  co_return seen + " | " + (result.ok() ? std::string("ok") : result.error().message);
}

TEST_F(PairingCeremony, BadConfirmTagGetsDoneFalseAndNoSeed) {
  auto r = testsupport::run_with_deadline(
      *rt_, member_against_script(member_subnets_, member_roster_, limiter_, joiner_, member_, false));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r,
            "done false, then pairing wire io: read len: stream ended early | key confirmation failed — "
            "pairing aborted");
  EXPECT_EQ(limiter_.entry("lab")->failures, 1u);
}

TEST_F(PairingCeremony, FirstFrameMustBeHello) {
  auto r = testsupport::run_with_deadline(
      *rt_, member_against_script(member_subnets_, member_roster_, limiter_, joiner_, member_, true));
  ASSERT_TRUE(r.has_value());
  // The part before the bar is empty because the script stops after its one frame. Without a Hello
  // the member knows no subnet name, so there is nothing to count a failure against.
  EXPECT_EQ(*r, " | pairing wire protocol error: expected Hello, got Abort");
  // A right code is no failure at the limiter.
  if (const auto* e = limiter_.entry("lab")) {
    EXPECT_EQ(e->failures, 0u);
  }
}

// A member played by hand: answers Hello with `first`, or with a real exchange followed by
// `after_confirm` frames when `first` is empty.
asio::awaitable<std::string> joiner_against_script(std::vector<base::Bytes> first,
                                                   std::vector<base::Bytes> after_confirm,
                                                   store::SubnetStore& subnets, store::RosterStore& roster,
                                                   InitiatorParams params, proto::SigningKey member) {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = testsupport::byte_stream_pair(ex);
  // Copied out first, because the joiner coroutine moves params away while the script still needs
  // the key for its transcript.
  const auto joiner_key = params.own_key;
  auto script = [&, bb = std::move(b)]() mutable -> asio::awaitable<std::string> {
    auto hello = co_await read_pairing_frame(bb);
    if (!hello.ok()) co_return "no hello";
    for (auto& f : first) (void)co_await write_pairing_frame(bb, f);
    // A non-empty `first` is the whole answer; the joiner is expected to stop on it by itself.
    if (!first.empty()) co_return "";
    (void)co_await write_pairing_frame(bb, encode_announce(7));
    auto s1 = co_await read_pairing_frame(bb);
    if (!s1.ok() || !std::holds_alternative<Spake1Frame>(s1.value())) co_return "no spake1";
    // Built the same way as the joiner builds its own, with the epoch just announced, so that the
    // joiner accepts the Spake2 tag and goes on to Confirm.
    Transcript t{"lab", 7, STEP, joiner_key, member.public_key};
    auto resp =
        spake_responder_respond(t, totp_code(lab_seed(), STEP), std::get<Spake1Frame>(s1.value()).msg);
    (void)co_await write_pairing_frame(bb, encode_spake2(resp.value().msg, resp.value().tag));
    auto confirm = co_await read_pairing_frame(bb);
    if (!confirm.ok()) co_return "no confirm";
    auto end = co_await read_pairing_frame(bb);  // the joiner finished its half after Confirm
    for (auto& f : after_confirm) (void)co_await write_pairing_frame(bb, f);
    (void)co_await bb.finish();
    // A successful read means that the joiner sent something after Confirm. The text then lands in
    // front of the result and makes the comparison in the test fail.
    co_return end.ok() ? std::string("more after confirm") : std::string();
  };
  auto joiner = [&, aa = std::move(a)]() mutable -> asio::awaitable<base::Status> {
    co_return co_await run_initiator(aa, member.public_key.bytes, std::move(params), subnets, roster);
  };
  auto [seen, result] = co_await (script() && joiner());
  co_return seen + (seen.empty() ? "" : " | ") + (result.ok() ? std::string("ok") : result.error().message);
}

TEST_F(PairingCeremony, JoinerMapsAbortsAndWantsSeedLast) {
  // Plays one ceremony against the fixture's joiner stores, which are not reset between calls, so
  // the later cases build on the earlier ones.
  auto go = [&](std::vector<base::Bytes> first, std::vector<base::Bytes> after) {
    auto r = testsupport::run_with_deadline(
        *rt_, joiner_against_script(std::move(first), std::move(after), joiner_subnets_, joiner_roster_,
                                    params(totp_code(lab_seed(), STEP)), member_));
    return r ? *r : std::string("deadline passed");
  };
  EXPECT_EQ(go({encode_abort(2, 17)}, {}), "pairing refused: pairing rate-limited — retry in 17s");
  // An Abort carries only a reason and a number, so the name in the message is the one the joiner
  // itself asked for.
  EXPECT_EQ(go({encode_abort(4, 0)}, {}), "pairing rejected: unknown subnet lab");
  EXPECT_EQ(go({encode_abort(9, 0)}, {}), "pairing wire protocol error: unknown abort reason 9");
  EXPECT_EQ(go({encode_done(true)}, {}), "pairing wire protocol error: expected Announce, got Done");
  EXPECT_EQ(go({}, {encode_done(false)}), "key confirmation failed — pairing aborted");
  EXPECT_EQ(go({}, {encode_done(true), encode_abort(1, 0)}),
            "pairing wire protocol error: expected Seed, got Abort");
  // A valid Seed is still rejected before a Done, so the joiner does not take a seed from a member
  // that has not accepted its confirmation.
  EXPECT_EQ(go({}, {encode_seed(lab_seed(), 7, {}, {})}),
            "pairing wire protocol error: expected Done, got Seed");
  // Checked once for all the failed ceremonies above, including those that came as far as a Done
  // or a Seed.
  EXPECT_TRUE(joiner_subnets_.subnets.empty());

  // A Seed without a roster part leaves the roster as it was.
  joiner_roster_.members = {entry("bb", "lab", 5)};
  const auto before = joiner_roster_;
  base::Bytes bare = encode_seed(lab_seed(), 7, {}, {});
  // 1 + 20 + 8 = 29 bytes keep the front of the frame with the seed and the epoch, and cut off the
  // roster that follows.
  bare.resize(1 + 20 + 8);
  EXPECT_EQ(go({}, {encode_done(true), bare}), "ok");
  EXPECT_EQ(joiner_roster_, before);
  ASSERT_EQ(joiner_subnets_.subnets.size(), 1u);

  // A higher lease replaces the stored entry, an equal one does not.
  auto same = entry("bb", "", 5);
  same.label = "same";
  auto higher = entry("cc", "", 2);
  joiner_roster_.members.push_back(entry("cc", "lab", 1));
  EXPECT_EQ(go({}, {encode_done(true), encode_seed(lab_seed(), 7, {same, higher}, {{"dd", "", "1"}})}), "ok");
  ASSERT_EQ(joiner_roster_.members.size(), 2u);
  EXPECT_EQ(joiner_roster_.members[0].label, "label-bb");
  EXPECT_EQ(joiner_roster_.members[1].lease_epoch, 2u);
  // The merged entry is filed under the subnet that was joined, and so is the tombstone below.
  EXPECT_EQ(joiner_roster_.members[1].subnet, "lab");
  ASSERT_EQ(joiner_roster_.tombstones.size(), 1u);
  EXPECT_EQ(joiner_roster_.tombstones[0], (store::Tombstone{"dd", "lab", "1"}));
}

// ---- the connection forms, on a stand-in connection shaped like a QUIC one ----

struct SendHalf {
  // The two halves offer the calls the connection forms make on a stream, carried by an in-memory
  // pipe. Finishing means shutting down the writer, which the other side reads as end of stream.
  base::PipeWriter w;
  asio::awaitable<base::Status> write_all(base::ByteView b) { co_return co_await w.write_all(b); }
  asio::awaitable<base::Status> finish() { co_return w.shutdown(); }
};
struct RecvHalf {
  base::PipeReader r;
  asio::awaitable<base::Result<base::Bytes>> read_exact(std::size_t n) {
    base::Bytes out(n);
    std::size_t have = 0;
    // One pipe read may return less than was asked for, so the rest is read behind what is already
    // there: for 4 bytes, a first read of 1 leaves 3 to go. A read of zero bytes is the end of the
    // stream and turns a partial result into an error.
    while (have < n) {
      auto got = co_await r.read(std::span<std::uint8_t>(out).subspan(have));
      if (!got.ok()) co_return std::move(got).error();
      if (*got == 0) co_return base::Error{base::ErrorKind::UnexpectedEnd, "stream ended early"};
      have += *got;
    }
    co_return out;
  }
};
struct FakeBi {
  SendHalf send;
  RecvHalf recv;
};
// Holds at most one stream, which opening and accepting hand out alike. remote_id stands for the
// key the transport has established for the peer.
struct FakeConn {
  std::optional<FakeBi> bi;
  std::array<std::uint8_t, 32> id{};
  asio::awaitable<base::Result<FakeBi>> open_bi() { co_return take(); }
  asio::awaitable<base::Result<FakeBi>> accept_bi() { co_return take(); }
  const std::array<std::uint8_t, 32>& remote_id() const { return id; }

 private:
  base::Result<FakeBi> take() {
    if (!bi) return base::Error{base::ErrorKind::Other, "connection lost"};
    FakeBi out = std::move(*bi);
    // Moving out of an optional leaves it engaged, so without the reset a second call would return
    // emptied halves instead of the lost connection.
    bi.reset();
    return out;
  }
};

TEST_F(PairingCeremony, ConnectionForms) {
  auto task = [this]() -> asio::awaitable<std::optional<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = base::duplex_pipe(ex);
    FakeConn jc, mc;
    jc.bi = FakeBi{SendHalf{std::move(a.writer)}, RecvHalf{std::move(a.reader)}};
    // Each connection names the other side's key. The connection forms are not given a peer key,
    // so a wrong id here would make the two transcripts differ.
    jc.id = member_.public_key.bytes;
    mc.bi = FakeBi{SendHalf{std::move(b.writer)}, RecvHalf{std::move(b.reader)}};
    mc.id = joiner_.public_key.bytes;
    auto [j, m] = co_await (
        run_initiator_on(jc, params(totp_code(lab_seed(), STEP)), joiner_subnets_, joiner_roster_) &&
        accept_responder_on(mc, member_.public_key, member_subnets_, member_roster_, limiter_, NOW));
    // Both connections have handed out their one stream; asking again fails as a lost one.
    FakeConn none;
    auto j2 = co_await run_initiator_on(none, params("000000"), joiner_subnets_, joiner_roster_);
    auto m2 = co_await accept_responder_on(none, member_.public_key, member_subnets_, member_roster_,
                                           limiter_, NOW);
    co_return text(j) + " " + text(m) + " | " + text(j2) + " | " + text(m2);
  };
  auto r = testsupport::run_with_deadline(*rt_, task());
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(
      **r, "ok ok | pairing wire io: open_bi: connection lost | pairing wire io: accept_bi: connection lost");
  EXPECT_NE(store::find_subnet(joiner_subnets_, "lab"), nullptr);
}

TEST(PairingInitiatorStep, StepLagNeverWrapsBelowZero) {
  // 59 / 30 is step 1, and a lag of 1 brings it to 0. At 10 seconds the step is already 0, and the
  // unsigned subtraction would wrap to a huge value, so the result has to stay at 0.
  EXPECT_EQ(initiator_step(59, 0), 1u);
  EXPECT_EQ(initiator_step(59, 1), 0u);
  EXPECT_EQ(initiator_step(10, 1), 0u);
}

}  // namespace
}  // namespace orv::net::pairing
