#include "net/pairing/pairhost.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/runtime.hpp"
#include "net/pairing/meet.hpp"
#include "net/pairing/ratelimit.hpp"
#include "net/pairing/rendezvous.hpp"
#include "net/pairing/spake.hpp"
#include "support/eventually.hpp"
#include "support/store_temp_home.hpp"

namespace orv::net::pairing {
namespace {

namespace pairing = net::pairing;

TEST(PairJoinErrorText, MessageAndClass) {
  EXPECT_EQ(join_no_seed_holder("x").message, "no seed-holder found: x");
  EXPECT_EQ(pair_join_class(join_no_seed_holder("x")), "no-seed-holder");
  EXPECT_EQ(join_wrong_code().message, "pairing confirmation failed (wrong code?)");
  EXPECT_EQ(pair_join_class(join_wrong_code()), "wrong-code");
  EXPECT_EQ(join_refused(std::nullopt).message, "responder busy with another ceremony");
  EXPECT_EQ(join_refused(12).message, "rate-limited — retry in 12s");
  EXPECT_EQ(pair_join_class(join_refused(12)), "rate-limited");
  EXPECT_EQ(join_unknown_subnet("lab").message, "responder holds no subnet 'lab'");
  EXPECT_EQ(pair_join_class(join_unknown_subnet("lab")), "unknown-subnet");
  EXPECT_EQ(join_clock_skew().message, "TOTP step rejected — check this machine's clock");
  EXPECT_EQ(pair_join_class(join_clock_skew()), "clock-skew");
  EXPECT_EQ(pair_join_class(base::other_error("boom")), "other");
}

TEST(PairJoinErrorText, FromPairingError) {
  EXPECT_EQ(to_pair_join_error(pairing::pairing_io_error("read len: gone")),
            base::other_error("read len: gone"));
  EXPECT_EQ(to_pair_join_error(pairing::pairing_protocol_error("bad")), base::other_error("bad"));
  EXPECT_EQ(to_pair_join_error(pairing::pairing_refused(pairing::Refusal::busy())),
            join_refused(std::nullopt));
  EXPECT_EQ(to_pair_join_error(pairing::pairing_refused(pairing::Refusal::rate_limited(4))), join_refused(4));
  EXPECT_EQ(to_pair_join_error(pairing::pairing_totp_window()), join_clock_skew());
  EXPECT_EQ(to_pair_join_error(pairing::pairing_unknown_subnet("lab")), join_unknown_subnet("lab"));
  EXPECT_EQ(to_pair_join_error(pairing::pairing_auth_error(pairing::spake_confirm_failed())),
            join_wrong_code());
}

store::SubnetRecord record(std::string name, std::string seed_hex, std::uint64_t epoch) {
  store::SubnetRecord r;
  r.name = std::move(name);
  r.seed_hex = std::move(seed_hex);
  r.epoch = epoch;
  r.created = "1";
  return r;
}

const std::string SEED_A(40, 'a');
const std::string SEED_B(40, 'b');

TEST(AdoptReceivedSubnet, NewSubnetIsAdded) {
  store::SubnetStore s;
  ASSERT_TRUE(adopt_received_subnet(s, record("lab", SEED_A, 3)).ok());
  ASSERT_EQ(s.subnets.size(), 1u);
  EXPECT_EQ(s.subnets[0].seed_hex, SEED_A);
}

TEST(AdoptReceivedSubnet, SameSeedKeepsTheRecord) {
  store::SubnetStore s;
  s.subnets.push_back(record("lab", SEED_A, 3));
  s.subnets[0].user = "me";
  ASSERT_TRUE(adopt_received_subnet(s, record("lab", SEED_A, 5)).ok());
  EXPECT_EQ(s.subnets[0].epoch, 3u);
  EXPECT_EQ(s.subnets[0].user, "me");
}

TEST(AdoptReceivedSubnet, NewerEpochTakesTheSeedAndKeepsTheOldAsPrevious) {
  store::SubnetStore s;
  s.subnets.push_back(record("lab", SEED_A, 3));
  ASSERT_TRUE(adopt_received_subnet(s, record("lab", SEED_B, 4)).ok());
  EXPECT_EQ(s.subnets[0].seed_hex, SEED_B);
  EXPECT_EQ(s.subnets[0].epoch, 4u);
  EXPECT_EQ(s.subnets[0].prev_seed_hex, SEED_A);
}

TEST(AdoptReceivedSubnet, OlderOrEqualEpochWithAnotherSeedFails) {
  store::SubnetStore s;
  s.subnets.push_back(record("lab", SEED_A, 3));
  const store::SubnetStore before = s;
  auto r = adopt_received_subnet(s, record("lab", SEED_B, 3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(pair_join_class(r.error()), "other");
  EXPECT_NE(r.error().message.find("already held here under another seed"), std::string::npos);
  EXPECT_EQ(s, before);
  EXPECT_FALSE(adopt_received_subnet(s, record("lab", SEED_B, 1)).ok());
}

TEST(MeetPublisher, SleepRunsToTheNextBoundary) {
  EXPECT_EQ(meet_sleep_secs(300), 30u);
  EXPECT_EQ(meet_sleep_secs(329), 1u);
  EXPECT_EQ(meet_sleep_secs(301), 29u);
  EXPECT_EQ(meet_sleep_secs(0), 30u);
}

TEST(MeetPublisher, BindModeNeverTakesTheHostsPort) {
  EXPECT_EQ(meet_bind_mode(net::BindMode::fixed_port(4444)), net::BindMode::default_sockets());
  EXPECT_EQ(meet_bind_mode(net::BindMode::loopback()), net::BindMode::loopback());
  EXPECT_EQ(meet_bind_mode(net::BindMode::default_sockets()), net::BindMode::default_sockets());
}

TEST(MeetPublisher, AttachedSubnets) {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv home("ORV_HOME", tmp.path().string());
  store::AttachmentStore none;
  EXPECT_TRUE(is_attached_subnet(none, "lab"));
}

// A scripted clock: every reading pops the next value (the last one repeats).
struct FakeWorld {
  std::mutex mu;
  std::deque<std::uint64_t> clock;
  std::vector<std::uint64_t> sleeps;
  std::vector<std::pair<std::string, std::uint64_t>> published;
  std::vector<base::TaskHandle> handles;
  int passes_left = 0;
};

asio::awaitable<void> park() {
  bool more = true;
  while (more) more = co_await base::sleep_for(std::chrono::hours(1));
}

TEST(MeetPublisher, StepHandlingWithInjectedClock) {
  auto rt = base::Runtime::start("meetpub-test", 2);
  ASSERT_TRUE(rt.ok());
  auto w = std::make_shared<FakeWorld>();
  // Pass 1: step 10 at 300 and 300 again (a boundary: a full 30 s).
  // Pass 2: 359 then 360: the step changed between the readings: step 11 published, the
  //         sleep runs to the boundary after 360.
  // Pass 3: 419 twice: 1 s.
  w->clock = {300, 300, 359, 360, 419, 419};
  w->passes_left = 3;
  base::Executor ex = (*rt)->executor();
  MeetPublisherDeps deps;
  deps.now = [w] {
    std::lock_guard lock(w->mu);
    const std::uint64_t v = w->clock.front();
    if (w->clock.size() > 1) w->clock.pop_front();
    return v;
  };
  deps.sleep = [w](std::chrono::seconds s) -> asio::awaitable<bool> {
    std::lock_guard lock(w->mu);
    w->sleeps.push_back(static_cast<std::uint64_t>(s.count()));
    co_return --w->passes_left > 0;
  };
  deps.attached_subnets = [] { return std::vector<std::string>{"a", "b"}; };
  deps.publish = [w, ex](const std::string& subnet, std::uint64_t step) {
    std::lock_guard lock(w->mu);
    w->published.emplace_back(subnet, step);
    w->handles.push_back(base::spawn_task(ex, park(), "parked publisher"));
    return w->handles.back();
  };
  auto done = (*rt)->block_on(
      base::with_timeout_void(2 * testsupport::PEER_DEADLINE, meet_publisher_loop_with(deps)));
  ASSERT_TRUE(done);
  std::lock_guard lock(w->mu);
  EXPECT_EQ(w->sleeps, (std::vector<std::uint64_t>{30, 30, 1}));
  const std::vector<std::pair<std::string, std::uint64_t>> want = {{"a", 10}, {"b", 10}, {"a", 11},
                                                                   {"b", 11}, {"a", 13}, {"b", 13}};
  EXPECT_EQ(w->published, want);
  // Every publisher is aborted in the end: a step's endpoints by the pass after the next.
  EXPECT_TRUE(testsupport::eventually([&] {
    for (const auto& h : w->handles)
      if (!h.finished()) return false;
    return true;
  }));
}

// The aborts follow the steps: after pass 2's sleep, step 10's publishers are gone while
// step 11's still run.
TEST(MeetPublisher, PreviousStepAbortedAfterTheFollowingStep) {
  auto rt = base::Runtime::start("meetpub-test2", 2);
  ASSERT_TRUE(rt.ok());
  auto w = std::make_shared<FakeWorld>();
  w->clock = {300, 300, 330, 330, 360, 360};
  base::Executor ex = (*rt)->executor();
  std::vector<std::vector<bool>> seen;  // finished() of every handle at each sleep
  auto seen_mu = std::make_shared<std::mutex>();
  MeetPublisherDeps deps;
  deps.now = [w] {
    std::lock_guard lock(w->mu);
    const std::uint64_t v = w->clock.front();
    if (w->clock.size() > 1) w->clock.pop_front();
    return v;
  };
  deps.sleep = [w, &seen, seen_mu](std::chrono::seconds) -> asio::awaitable<bool> {
    // The publisher of pass p is aborted after the sleep of pass p + 1; its task ends on its
    // own strand a little later. Before the k-th sleep looks, wait (bounded) for those of the
    // passes up to k - 2 to have ended, so the look sees the aborts, not their unwinding.
    const std::size_t aborted = seen.size() >= 2 ? seen.size() - 1 : 0;
    const auto deadline = std::chrono::steady_clock::now() + testsupport::PEER_DEADLINE;
    for (;;) {
      bool ended = true;
      {
        std::lock_guard lock(w->mu);
        for (std::size_t i = 0; i < aborted && i < w->handles.size(); ++i)
          ended = ended && w->handles[i].finished();
      }
      if (ended || std::chrono::steady_clock::now() > deadline) break;
      co_await base::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard l2(*seen_mu);
    std::lock_guard lock(w->mu);
    std::vector<bool> now;
    for (const auto& h : w->handles) now.push_back(h.finished());
    seen.push_back(now);
    co_return seen.size() < 3;
  };
  deps.attached_subnets = [] { return std::vector<std::string>{"a"}; };
  deps.publish = [w, ex](const std::string&, std::uint64_t) {
    std::lock_guard lock(w->mu);
    w->handles.push_back(base::spawn_task(ex, park(), "parked publisher"));
    return w->handles.back();
  };
  auto done = (*rt)->block_on(
      base::with_timeout_void(2 * testsupport::PEER_DEADLINE, meet_publisher_loop_with(deps)));
  ASSERT_TRUE(done);
  std::lock_guard l2(*seen_mu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (std::vector<bool>{false}));
  EXPECT_EQ(seen[1], (std::vector<bool>{false, false}));
  EXPECT_EQ(seen[2], (std::vector<bool>{true, false, false}));
}

// Standard error sent to a file while it lives, so a test can read the diagnostic lines
// written so far while the code under test keeps running.
class StderrToFile {
 public:
  explicit StderrToFile(std::filesystem::path path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
    }
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;
  ~StderrToFile() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
  }
  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The id of the meet endpoint of (subnet, step), as a joiner derives it.
net::PeerAddress meet_target(std::string_view subnet, std::uint64_t step) {
  proto::SigningKey key = pairing::rendezvous_key(pairing::rendezvous_secret(subnet, step));
  const proto::KeyBytes bytes = proto::public_key_bytes(proto::public_key_of(key));
  key.secret.fill(0);
  net::PeerAddress target;
  std::copy(bytes.begin(), bytes.end(), target.id.begin());
  return target;
}

// Real meet endpoints through three steps on a scripted clock. At each step change the loop
// stops the publisher of the step before the last, one of them while a prober is connected
// to it: each endpoint comes up once and the withdrawals write no serve error.
TEST(MeetPublisher, StepChangeStopsThePreviousPublisherWithoutAnError) {
  testsupport::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  testsupport::ScopedEnv home("ORV_HOME", tmp.path().string());
  testsupport::ScopedEnv ntp("ORV_NTP_SERVER", "off");
  const std::filesystem::path lookup = tmp.path() / "lookup";
  ASSERT_EQ(::mkdir(lookup.c_str(), 0700), 0);
  testsupport::ScopedEnv lookup_dir("ORV_QUIC_LOOKUP_DIR", lookup.string());
  const StderrToFile err(tmp.path() / "stderr.txt");

  auto rt = base::Runtime::start("meetpub-steps", 2);
  ASSERT_TRUE(rt.ok());
  base::Executor ex = (*rt)->executor();
  auto bind = [](std::string alpn) -> asio::awaitable<std::optional<quic::Endpoint>> {
    std::vector<std::string> alpns{std::move(alpn)};
    auto bound = co_await net::bind_endpoint(co_await asio::this_coro::executor,
                                             proto::generate_signing_key(), net::RelayChoice::disabled(),
                                             false, std::move(alpns), net::BindMode::loopback());
    if (!bound.ok()) co_return std::nullopt;
    co_return std::move(bound).value();
  };
  auto host = (*rt)->block_on(bind(std::string(pairing::PAIR_ALPN)));
  ASSERT_TRUE(host);
  auto prober = (*rt)->block_on(bind(std::string(pairing::MEET_ALPN)));
  ASSERT_TRUE(prober);

  struct World {
    std::mutex mu;
    int pass = 0;  // sleeps begun
    std::vector<base::TaskHandle> handles;
    std::optional<quic::Connection> idle;  // a prober on step 10's endpoint, opening no stream
    std::string failed;                    // what a sleep waited for in vain
  };
  auto w = std::make_shared<World>();
  const auto wait_for = [](const std::function<bool()>& cond) -> asio::awaitable<bool> {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::PEER_DEADLINE;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      (void)co_await base::sleep_for(std::chrono::milliseconds(10));
    }
    co_return true;
  };
  const auto up = [&err](std::uint64_t step) {
    return [&err, step] {
      return err.text().find("PAIR_MEET_UP:lab step=" + std::to_string(step)) != std::string::npos;
    };
  };

  MeetPublisherDeps deps;
  // Steps 10, 11 and 12, each read at the start of its pass.
  deps.now = [w] {
    std::lock_guard lock(w->mu);
    return static_cast<std::uint64_t>(300 + 30 * w->pass);
  };
  deps.attached_subnets = [] { return std::vector<std::string>{"lab"}; };
  deps.publish = [w, ex, addr = net::endpoint_addr(*host)](const std::string& subnet, std::uint64_t step) {
    std::lock_guard lock(w->mu);
    w->handles.push_back(base::spawn_task(
        ex, publish_meet(net::RelayChoice::disabled(), subnet, step, addr, net::BindMode::loopback(), false),
        "meet publisher"));
    return w->handles.back();
  };
  deps.sleep = [w, wait_for, up, prober = *prober](std::chrono::seconds) -> asio::awaitable<bool> {
    int pass = 0;
    {
      std::lock_guard lock(w->mu);
      pass = w->pass;
    }
    auto fail = [w](std::string what) {
      std::lock_guard lock(w->mu);
      w->failed = std::move(what);
      return false;
    };
    // Conditions are named before they are awaited: g++ 12 mishandles temporaries with
    // destructors inside a co_await expression.
    const std::uint64_t step = 10 + static_cast<std::uint64_t>(pass);
    const std::function<bool()> step_up = up(step);
    const bool is_up = co_await wait_for(step_up);
    if (!is_up) co_return fail("endpoint of step " + std::to_string(step) + " up");
    if (pass == 1) {
      // Step 10's endpoint is stopped when this sleep returns: hold a connection to it.
      auto dialed =
          co_await net::connect_endpoint(prober, meet_target("lab", 10), std::string(pairing::MEET_ALPN));
      if (!dialed.ok()) co_return fail("idle prober connected");
      std::lock_guard lock(w->mu);
      w->idle = std::move(dialed).value();
    }
    if (pass == 2) {
      // Step 10's publisher has been stopped: let it end before looking at the log.
      base::TaskHandle first;
      {
        std::lock_guard lock(w->mu);
        first = w->handles.front();
      }
      const std::function<bool()> first_ended = [first] { return first.finished(); };
      const bool ended = co_await wait_for(first_ended);
      if (!ended) co_return fail("step 10 publisher ended");
    }
    std::lock_guard lock(w->mu);
    ++w->pass;
    co_return w->pass < 3;
  };
  auto done = (*rt)->block_on(
      base::with_timeout_void(3 * testsupport::PEER_DEADLINE, meet_publisher_loop_with(std::move(deps))));
  ASSERT_TRUE(done);
  EXPECT_TRUE(testsupport::eventually([&] {
    std::lock_guard lock(w->mu);
    for (const auto& h : w->handles)
      if (!h.finished()) return false;
    return true;
  }));
  {
    std::lock_guard lock(w->mu);
    EXPECT_EQ(w->failed, "");
    EXPECT_EQ(w->handles.size(), 3u);
    w->idle.reset();
  }
  const std::string log = err.text();
  for (std::uint64_t step : {10u, 11u, 12u})
    EXPECT_EQ(count_of(log, "PAIR_MEET_UP:lab step=" + std::to_string(step) + " "), 1u) << log;
  EXPECT_EQ(count_of(log, "PAIR_MEET_SERVE_ERR"), 0u) << log;
  EXPECT_EQ(count_of(log, "PAIR_MEET_ANSWERED"), 0u) << log;
  prober->close();
  host->close();
  (*rt)->shutdown();
}

}  // namespace
}  // namespace orv::net::pairing
