/*
 * Exercises the pairing rendezvous over real loopback endpoints: a member publishes a meet
 * endpoint under a name and a time step, and a joiner that knows the name derives the same keys,
 * probes for it and connects to the address in the reply. The first tests check key derivation and
 * error texts without a network. The others share a fixture that owns a runtime and a temporary
 * home, run one coroutine to completion and hand its outcome back as a string to compare. Tests
 * that leave serving tasks in the background must close their meet endpoints and wait for those
 * tasks before the runtime goes away.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "net/pairing/meet.hpp"
#include "net/pairing/rendezvous.hpp"
#include "platform/env.hpp"
#include "support/eventually.hpp"
#include "support/store_temp_home.hpp"

namespace orv::net::pairing {
namespace {

using namespace asio::experimental::awaitable_operators;

// Both peers derive the secret on their own, so it has to be a pure function of name and step, and
// so does the key pair made from it. Changing either input must change the secret, or two names or
// two steps would share one meeting point.
TEST(Rendezvous, SameNameAndStepSameKeyElseDifferent) {
  EXPECT_EQ(rendezvous_secret("lab", 5), rendezvous_secret("lab", 5));
  EXPECT_NE(rendezvous_secret("lab", 5), rendezvous_secret("lab", 6));
  EXPECT_NE(rendezvous_secret("lab", 5), rendezvous_secret("lab2", 5));
  const auto a = rendezvous_key(rendezvous_secret("lab", 5));
  const auto b = rendezvous_key(rendezvous_secret("lab", 5));
  EXPECT_EQ(a.public_key, b.public_key);
  EXPECT_NE(a.public_key, rendezvous_key(rendezvous_secret("lab", 6)).public_key);
  // The name is length-prefixed: ("ab", step) and ("a", ...) cannot collide by shifting bytes.
  EXPECT_NE(rendezvous_secret("ab", 0), rendezvous_secret("a", 0));
}

// The window holds the previous, current and next step, in that order: step 9 gives 8, 9, 10. At
// step 0 the lower neighbour is clamped instead of wrapping round the unsigned range, so the
// window is 0, 0, 1 and its first two entries are equal.
TEST(Rendezvous, WindowAroundTheStep) {
  const auto w = rendezvous_window("lab", 9);
  EXPECT_EQ(w[0], rendezvous_secret("lab", 8));
  EXPECT_EQ(w[1], rendezvous_secret("lab", 9));
  EXPECT_EQ(w[2], rendezvous_secret("lab", 10));
  const auto z = rendezvous_window("lab", 0);
  EXPECT_EQ(z[0], rendezvous_secret("lab", 0));
  EXPECT_EQ(z[1], rendezvous_secret("lab", 0));
  EXPECT_EQ(z[2], rendezvous_secret("lab", 1));
}

// The tests below tell failures apart by these texts, so a change of wording here also breaks
// their comparisons.
TEST(MeetErrorText, ProtocolAndEndpoint) {
  EXPECT_EQ(meet_protocol_error("x").message, "rendezvous meet protocol error: x");
  EXPECT_EQ(meet_endpoint_error(endpoint_error(EndpointError::Step::Bind, "meet endpoint closed")).message,
            "rendezvous meet: endpoint bind failed: meet endpoint closed");
}

// Fixture that gives each test its own home, lookup directory and runtime. Several tests reuse the
// name "lab" with the same step, so a fresh lookup directory keeps one test from seeing what
// another left behind.
class MeetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is set before the runtime starts, so that code running on it sees these
    // values from the beginning.
    platform::env_set("ORV_NTP_SERVER", "off");
    platform::env_set("ORV_HOME", tmp_.path().c_str());
    const auto lookup = tmp_.path() / "lookup";
    ASSERT_EQ(::mkdir(lookup.c_str(), 0700), 0);
    platform::env_set("ORV_QUIC_LOOKUP_DIR", lookup.c_str());
    auto rt = base::Runtime::start("meet-test", 2);
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(rt).value();
  }
  void TearDown() override {
    // The runtime goes first, while the lookup variable is still set and the temporary directory
    // still exists.
    rt_.reset();
    platform::env_set("ORV_QUIC_LOOKUP_DIR", std::nullopt);
  }
  // Blocks the test thread until the operation ends; an empty result means the time ran out.
  // Callers pass a coroutine made from a temporary lambda, whose captures stay valid because the
  // temporary lives until this blocking call returns.
  template <class T>
  std::optional<T> run(asio::awaitable<T> op) {
    // Several peers act in turn inside one operation: each gets the shared peer deadline.
    return rt_->block_on(base::with_timeout(2 * testsupport::PEER_DEADLINE, std::move(op)));
  }
  // Binds a loopback endpoint without a relay, under a fresh random identity and offering a single
  // ALPN. The body first runs when awaited, so the view passed in must still be valid then; it is
  // copied into a string before the first suspension.
  asio::awaitable<quic::Endpoint> plain(std::string_view alpn) {
    std::vector<std::string> alpns;
    alpns.emplace_back(alpn);
    auto ep = co_await bind_endpoint(co_await asio::this_coro::executor, proto::generate_signing_key(),
                                     RelayChoice::disabled(), false, std::move(alpns), BindMode::loopback());
    co_return std::move(ep).value();
  }

  // Closes the meet endpoints and waits until their serve tasks have ended: a task still
  // waiting on an endpoint when the runtime stops would keep that endpoint alive for good.
  void close_and_wait(std::vector<quic::Endpoint>& meets, const std::vector<base::TaskHandle>& tasks) {
    // Closing comes before aborting, and neither is taken as proof of the end: the loop polls
    // until each task reports finished, and gives up after 60 seconds so that a stuck task fails
    // the test with a message.
    auto ended = run([&]() -> asio::awaitable<bool> {
      for (auto& m : meets) m.close();
      for (const auto& t : tasks) t.abort();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (
          !std::all_of(tasks.begin(), tasks.end(), [](const base::TaskHandle& t) { return t.finished(); })) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        (void)co_await base::sleep_for(std::chrono::milliseconds(10));
      }
      co_return true;
    }());
    EXPECT_TRUE(ended && *ended) << "a meet serve task did not end";
    // Drops the last handles the test body holds, now that the tasks no longer use theirs.
    meets.clear();
  }

  // Declared before the runtime, so it is destroyed after it.
  testsupport::TempDir tmp_;
  std::unique_ptr<base::Runtime> rt_;
};

// The joiner at step 42 searches 41, 42 and 43, so a member publishing at 41 is still found.
// Nothing here accepts on the host endpoint; success is judged from the joiner's side, by the
// remote id and the ALPN.
TEST_F(MeetTest, JoinerFindsTheMemberThroughTheWindow) {
  auto r = run([this]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    quic::Endpoint host = co_await plain(PAIR_ALPN);
    quic::Endpoint joiner = co_await plain(PAIR_ALPN);
    // The member's clock is one step behind the joiner's.
    auto meet = co_await meet_host(ex, "lab", 41, RelayChoice::disabled(), false, BindMode::loopback());
    if (!meet.ok()) co_return "bind: " + meet.error().message;
    quic::Endpoint m = meet.value();
    auto serve = [&]() -> asio::awaitable<std::string> {
      auto s = co_await serve_meet_probe(m, endpoint_addr(host));
      co_return s.ok() ? "served" : s.error().message;
    };
    auto join = [&]() -> asio::awaitable<std::string> {
      auto c = co_await meet_join(joiner, "lab", 42);
      if (!c.ok()) co_return c.error().message;
      const bool right = c.value().remote_id() == host.id() && c.value().alpn() == PAIR_ALPN;
      co_return right ? "joined" : "wrong peer";
    };
    // Waits for both sides. Each turns its errors into text instead of throwing, so a failure on
    // one side does not cancel the other and the combined string shows what happened to both.
    auto [s, j] = co_await (serve() && join());
    co_return s + "/" + j;
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "served/joined");
}

// What serve_meet reported, shared with the test body.
struct ServeLog {
  // Reports arrive from the serving tasks on the runtime, while the test also reads the lines from
  // its own thread.
  std::mutex mu;
  std::vector<std::string> lines;
  void add(const base::Status& s) {
    std::lock_guard lock(mu);
    lines.push_back(s.ok() ? "answered" : s.error().message);
  }
  // Returns a copy and leaves the lines in place, so polling loops can call it repeatedly and the
  // final checks still see the whole log.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// One connection to each meet endpoint of the window that never opens a stream: the joiner
// still finds the member with its first search, and each idle prober is let go after the
// stream deadline.
TEST_F(MeetTest, IdleProbersDoNotBlockTheMeet) {
  auto log = std::make_shared<ServeLog>();
  // Tasks and endpoints are kept outside the coroutine, so close_and_wait can still reach them
  // when it returns early or times out.
  std::vector<base::TaskHandle> serving;
  std::vector<quic::Endpoint> meets;
  auto r = run([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    quic::Endpoint host = co_await plain(PAIR_ALPN);
    quic::Endpoint joiner = co_await plain(PAIR_ALPN);
    quic::Endpoint idler = co_await plain(MEET_ALPN);
    std::vector<quic::Connection> idle;
    // These are the three steps the joiner searches at 42. Each meet endpoint gets its idle
    // connection before the search starts, so no probe can reach one that is unoccupied.
    for (std::uint64_t step : {41u, 42u, 43u}) {
      auto meet = co_await meet_host(ex, "lab", step, RelayChoice::disabled(), false, BindMode::loopback());
      if (!meet.ok()) co_return "bind: " + meet.error().message;
      quic::Endpoint m = meet.value();
      meets.push_back(m);
      // The task outlives this statement and the lambda temporary, so the lambda captures nothing:
      // endpoint, address and log are passed by value and live in the coroutine's own frame.
      serving.push_back(base::spawn_task(
          ex,
          [](quic::Endpoint m, PeerAddress reply, std::shared_ptr<ServeLog> log) -> asio::awaitable<void> {
            std::function<void(const base::Status&)> report = [log](const base::Status& s) { log->add(s); };
            (void)co_await serve_meet(m, reply, std::move(report));
          }(m, endpoint_addr(host), log),
          "meet serve"));
      auto conn = co_await idler.connect(endpoint_addr(m), std::string(MEET_ALPN));
      if (!conn.ok()) co_return "idle connect: " + conn.error().message;
      idle.push_back(*conn);
    }
    const auto start = std::chrono::steady_clock::now();
    auto c = co_await meet_join(joiner, "lab", 42);
    const auto took = std::chrono::steady_clock::now() - start;
    std::cout << "meet_join beside idle probers took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    if (!c.ok()) co_return c.error().message;
    // All three meets reply with the host's address, so the expected peer is the same whichever
    // answer comes first.
    if (c.value().remote_id() != host.id()) co_return "wrong peer";
    // The idle probers are let go once the stream deadline has passed.
    const auto deadline = std::chrono::steady_clock::now() + testsupport::PEER_DEADLINE;
    for (;;) {
      // Recounted from zero on each pass because take() returns the whole log; three matches mean
      // one timeout for each idle connection.
      std::size_t idle_ended = 0;
      for (const auto& line : log->take())
        if (line == "rendezvous meet protocol error: accept_bi: no stream within 5s") ++idle_ended;
      if (idle_ended == 3) break;
      if (std::chrono::steady_clock::now() > deadline) co_return "idle probers not let go";
      (void)co_await base::sleep_for(std::chrono::milliseconds(50));
    }
    co_return "joined";
  }());
  // Runs before the ASSERT, which leaves the test body on failure and would skip the shutdown.
  close_and_wait(meets, serving);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "joined");
  // The joiner needs only one answer to succeed, so the number of meets that got to answer is not
  // fixed and the check asks for at least one.
  std::size_t answered = 0;
  for (const auto& line : log->take()) answered += line == "answered";
  EXPECT_GE(answered, 1u);
}

// A prober closes with "met" as soon as it has the answer; however that close races the
// member's end of stream, every probe counts as answered.
TEST_F(MeetTest, EveryAnsweredProbeIsReportedAnswered) {
  constexpr int PROBES = 20;
  auto log = std::make_shared<ServeLog>();
  std::vector<base::TaskHandle> serving;
  std::vector<quic::Endpoint> meets;
  auto r = run([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto meet = co_await meet_host(ex, "lab", 5, RelayChoice::disabled(), false, BindMode::loopback());
    if (!meet.ok()) co_return "bind: " + meet.error().message;
    quic::Endpoint m = meet.value();
    meets.push_back(m);
    serving.push_back(base::spawn_task(
        ex,
        [](quic::Endpoint m, std::shared_ptr<ServeLog> log) -> asio::awaitable<void> {
          std::function<void(const base::Status&)> report = [log](const base::Status& s) { log->add(s); };
          (void)co_await serve_meet(m, endpoint_addr(m), std::move(report));
        }(m, log),
        "meet serve"));
    quic::Endpoint prober = co_await plain(MEET_ALPN);
    for (int i = 0; i < PROBES; ++i) {
      auto a = co_await meet_probe(prober, endpoint_addr(m));
      if (!a.ok()) co_return "probe: " + a.error().message;
    }
    // A probe can return before the member has logged it, so the test waits for the reports before
    // it closes the endpoint; closing earlier could cut some of them off.
    const auto deadline = std::chrono::steady_clock::now() + testsupport::PEER_DEADLINE;
    while (log->take().size() < static_cast<std::size_t>(PROBES)) {
      if (std::chrono::steady_clock::now() > deadline) co_return "not every probe reported";
      (void)co_await base::sleep_for(std::chrono::milliseconds(20));
    }
    co_return "probed";
  }());
  close_and_wait(meets, serving);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "probed");
  // Failed serves are logged too and count towards the 20 lines awaited above, so comparing the
  // whole list catches an error line as well as a surplus one.
  EXPECT_EQ(log->take(), std::vector<std::string>(PROBES, "answered"));
}

// A prober that reads its answer and then keeps the connection open, as an outsider who
// knows the subnet's name can: the open connection it took the answer on.
asio::awaitable<base::Result<quic::Connection>> take_answer_and_hold(quic::Endpoint from, PeerAddress meet) {
  auto conn = co_await from.connect(std::move(meet), std::string(MEET_ALPN));
  if (!conn.ok()) co_return std::move(conn).error();
  auto bi = co_await conn->open_bi();
  if (!bi.ok()) co_return std::move(bi).error();
  const base::Bytes probe{MEET_PROBE_BYTE};
  if (auto st = co_await bi->send.write_all(probe); !st.ok()) co_return st.error();
  // Ends the sending side, so a peer that reads the probe to the end of the stream can finish
  // reading and reply.
  if (auto st = co_await bi->send.finish(); !st.ok()) co_return st.error();
  // The limit covers the 4-byte length prefix plus the largest reply body.
  auto reply = co_await bi->recv.read_to_end(4 + MEET_REPLY_LIMIT);
  if (!reply.ok()) co_return std::move(reply).error();
  co_return *conn;
}

// `n` holders at once; fails with the first holder's error.
asio::awaitable<base::Result<std::vector<quic::Connection>>> hold_on(quic::Endpoint from, PeerAddress meet,
                                                                     std::size_t n) {
  // The holders run side by side and are collected as they finish, so the result is not in spawn
  // order. That does no harm, since the callers only count how many were closed.
  base::TaskSet<base::Result<quic::Connection>> holders(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < n; ++i) holders.spawn(take_answer_and_hold(from, meet));
  std::vector<quic::Connection> held;
  while (auto done = co_await holders.next()) {
    if (!done->ok()) co_return meet_protocol_error("holder: " + done->error().message);
    held.push_back(std::move(*done).value());
  }
  co_return held;
}

// Counts the connections that have been closed. The test never closes a holder itself, so a closed
// one was not given up by the prober.
std::size_t let_go(const std::vector<quic::Connection>& holders) {
  return static_cast<std::size_t>(std::count_if(
      holders.begin(), holders.end(), [](const quic::Connection& c) { return c.close_info().has_value(); }));
}

// More probers than the meet serves at once take their answer and hold on: each gave up its
// place with its answer, so they are all answered, and so is a legitimate prober after them,
// while every holder still holds its connection. Holders beyond the count of close waits let
// the oldest go.
TEST_F(MeetTest, ProbersHoldingOnAfterTheirAnswerDelayNobody) {
  // Together the two groups make MEET_MAX_CLOSE_WAITS + 8 holders, 8 more than may wait. With
  // limits of 16 and 64, for example, they would be 24 and 48, 72 in all. The subtraction is
  // unsigned, so the close-wait limit must not be below the prober limit, and the first group must
  // fit within it for the check that none was let go yet.
  constexpr std::size_t HOLDERS = MEET_MAX_PROBERS + 8;
  constexpr std::size_t MORE = MEET_MAX_CLOSE_WAITS - HOLDERS + 8;
  auto log = std::make_shared<ServeLog>();
  std::vector<base::TaskHandle> serving;
  std::vector<quic::Endpoint> meets;
  auto r = run([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto meet = co_await meet_host(ex, "lab", 5, RelayChoice::disabled(), false, BindMode::loopback());
    if (!meet.ok()) co_return "bind: " + meet.error().message;
    quic::Endpoint m = meet.value();
    meets.push_back(m);
    serving.push_back(base::spawn_task(
        ex,
        [](quic::Endpoint m, std::shared_ptr<ServeLog> log) -> asio::awaitable<void> {
          std::function<void(const base::Status&)> report = [log](const base::Status& s) { log->add(s); };
          (void)co_await serve_meet(m, endpoint_addr(m), std::move(report));
        }(m, log),
        "meet serve"));
    quic::Endpoint holder = co_await plain(MEET_ALPN);
    quic::Endpoint prober = co_await plain(MEET_ALPN);

    // The handles stay in this coroutine until it ends; dropping them earlier would release the
    // very connections whose survival is being checked.
    auto first = co_await hold_on(holder, endpoint_addr(m), HOLDERS);
    if (!first.ok()) co_return first.error().message;
    for (int i = 0; i < 3; ++i) {
      auto a = co_await meet_probe(prober, endpoint_addr(m));
      if (!a.ok()) co_return "probe: " + a.error().message;
      // The meet was told to reply with its own address, so its own id is the right answer.
      if (a.value().id != m.id()) co_return "probe: wrong address";
    }
    // Checked before the second group starts, which shows that the probes were answered without
    // room being made by dropping a holder.
    if (const std::size_t gone = let_go(first.value()); gone != 0)
      co_return std::to_string(gone) + " holders let go before the probes were answered";

    // Past the count of close waits, the oldest holders are let go; the newest keep theirs.
    auto second = co_await hold_on(holder, endpoint_addr(m), MORE);
    if (!second.ok()) co_return second.error().message;
    const auto deadline = std::chrono::steady_clock::now() + testsupport::PEER_DEADLINE;
    // Eight is the surplus over the limit, and the first group has at least that many members, so
    // the whole surplus can come from it. Closes reach this side with a delay, hence the polling.
    while (let_go(first.value()) < 8) {
      if (std::chrono::steady_clock::now() > deadline) co_return "the oldest holders were not let go";
      (void)co_await base::sleep_for(std::chrono::milliseconds(20));
    }
    // Only meaningful after the loop above, once the surplus has been let go: it shows the choice
    // fell on the oldest and not on the newcomers.
    if (const std::size_t gone = let_go(second.value()); gone != 0)
      co_return std::to_string(gone) + " of the newest holders let go";
    // Asks once more while the close waits are in heavy use, to show that a new prober is still
    // served.
    auto a = co_await meet_probe(prober, endpoint_addr(m));
    if (!a.ok()) co_return "probe after the newest holders: " + a.error().message;
    co_return "answered";
  }());
  close_and_wait(meets, serving);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "answered");
}

// No meet endpoint exists for this name, so the search has to end with an error rather than hang.
// Only the start of the message is compared, as the rest depends on which probe failed last and
// how.
TEST_F(MeetTest, NobodyPublishingFailsWithTheLastProbesError) {
  auto r = run([this]() -> asio::awaitable<std::string> {
    quic::Endpoint joiner = co_await plain(PAIR_ALPN);
    auto c = co_await meet_join(joiner, "nobody-here", 7);
    co_return c.ok() ? std::string("found") : c.error().message;
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rfind("rendezvous meet", 0), 0u) << *r;
}

// The endpoint is closed before serving starts, so the call must return the endpoint error at once
// instead of waiting for a prober. The text is the one checked in MeetErrorText.
TEST_F(MeetTest, ClosedMeetEndpointEndsTheServe) {
  auto r = run([]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto meet = co_await meet_host(ex, "lab", 3, RelayChoice::disabled(), false, BindMode::loopback());
    quic::Endpoint m = meet.value();
    m.close();
    auto s = co_await serve_meet_probe(m, endpoint_addr(m));
    co_return s.ok() ? std::string("served") : s.error().message;
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "rendezvous meet: endpoint bind failed: meet endpoint closed");
}

// A fake meet endpoint that answers with the given bytes.
asio::awaitable<void> answer_with(quic::Endpoint ep, base::Bytes reply) {
  auto incoming = co_await ep.accept();
  if (!incoming) co_return;
  auto conn = co_await incoming->accept();
  if (!conn.ok()) co_return;
  auto bi = co_await conn->accept_bi();
  if (!bi.ok()) co_return;
  (void)co_await bi->recv.read_to_end(4096);
  (void)co_await bi->send.write_all(reply);
  (void)co_await bi->send.finish();
  (void)co_await base::with_timeout(std::chrono::seconds(5), conn->closed());
}

// Builds a big-endian 4-byte length followed by a body of blanks. The two sizes are independent,
// so the header can announce more than is sent: 4097 with no body gives the bytes 00 00 10 01 and
// nothing else.
base::Bytes with_len(std::uint32_t n, std::size_t body) {
  base::Bytes b{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  b.resize(4 + body, ' ');
  return b;
}

TEST_F(MeetTest, ReplyLimits) {
  // Each call binds a new pair of endpoints, so one case leaves no connection behind for the next.
  auto probe_with = [this](base::Bytes reply) {
    return run([this, reply]() -> asio::awaitable<std::string> {
      quic::Endpoint fake = co_await plain(MEET_ALPN);
      quic::Endpoint prober = co_await plain(MEET_ALPN);
      auto side = [&]() -> asio::awaitable<void> { co_await answer_with(fake, reply); };
      auto probe = [&]() -> asio::awaitable<std::string> {
        auto a = co_await meet_probe(prober, endpoint_addr(fake));
        co_return a.ok() ? std::string("ok") : a.error().message;
      };
      // The fake side yields no value, so the combined wait gives just the probe's string.
      std::string p = co_await (side() && probe());
      co_return p;
    }());
  };
  // Only the header is sent, yet the error names the size: the limit is applied to the announced
  // length and not to the bytes received.
  auto too_large = probe_with(with_len(4097, 0));
  ASSERT_TRUE(too_large);
  EXPECT_EQ(*too_large, "rendezvous meet protocol error: meet reply too large: 4097");
  // A length of zero passes the size check and fails when the empty body is decoded.
  auto empty = probe_with(with_len(0, 0));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->rfind("rendezvous meet protocol error: decode addr: ", 0), 0u) << *empty;
  // 4096 bytes are read (and then fail to decode, being blanks).
  auto full = probe_with(with_len(4096, 4096));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->rfind("rendezvous meet protocol error: decode addr: ", 0), 0u) << *full;
}

TEST_F(MeetTest, LongProbeIsRefusedShortOneAnswered) {
  auto r = run([this]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto meet = co_await meet_host(ex, "lab", 3, RelayChoice::disabled(), false, BindMode::loopback());
    quic::Endpoint m = meet.value();
    quic::Endpoint prober = co_await plain(MEET_ALPN);
    // Sends a probe of n bytes and ignores the stream results, since a refused probe may fail at
    // different points here. The verdict comes from the serving side alone.
    auto send = [&](std::size_t n) -> asio::awaitable<void> {
      auto conn = co_await prober.connect(endpoint_addr(m), std::string(MEET_ALPN));
      if (!conn.ok()) co_return;
      auto bi = co_await conn->open_bi();
      if (!bi.ok()) co_return;
      (void)co_await bi->send.write_all(base::Bytes(n, 0x7f));
      (void)co_await bi->send.finish();
      (void)co_await bi->recv.read_to_end(8192);
      // Closes only after reading the reply, so the member can finish its answer first.
      conn->close(MEET_CLOSE_CODE, MEET_CLOSE_REASON);
    };
    auto serve = [&]() -> asio::awaitable<std::string> {
      auto s = co_await serve_meet_probe(m, endpoint_addr(m));
      co_return s.ok() ? std::string("served") : s.error().message;
    };
    // Both probes go to the same endpoint one after the other, with one serve call each, so the
    // refusal of 5000 bytes must leave it able to answer the next. The second probe, at 4096
    // bytes, is the largest one tested that is still accepted.
    std::string a = co_await (serve() && send(5000));
    std::string b = co_await (serve() && send(4096));
    co_return a + "|" + b;
  }());
  ASSERT_TRUE(r);
  // The two results are joined with a bar, so the refusal is matched at the start of the string
  // and the success right after the bar.
  EXPECT_EQ(r->rfind("rendezvous meet protocol error: read probe: ", 0), 0u) << *r;
  EXPECT_NE(r->find("|served"), std::string::npos) << *r;
}

}  // namespace
}  // namespace orv::net::pairing
