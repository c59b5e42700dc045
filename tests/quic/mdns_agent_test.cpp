// The local-network lookup's responder and querier on a fake socket (a send function and
// packets handed in), and its cache's bounds. No network.

#include "quic/mdns_agent.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "platform/env.hpp"
#include "quic/mdns_cache.hpp"
#include "quic_fixture.hpp"

namespace orv::quic::detail::mdns {
namespace {

using testing::fresh_key;
using namespace std::chrono_literals;

// Runs the mDNS agent without sockets or network. FakeNet gives the agent a strand, an id, a
// source of addresses and a send function that stores packets; tests pass encoded packets to
// on_packet and decode what was sent. Calls into the agent happen on the test thread while the
// io_context is idle, so an effect checked right after a call was synchronous, and timed effects
// need run_until to turn the context. The last two tests use no agent: they check the rule for
// enabling the lookup, and the answer cache with times passed in.
EndpointId new_id() { return endpoint_id_of(fresh_key()); }
// Dereferences the parse result unchecked, so the text must be a valid address with a port, with
// IPv6 in brackets.
IpAddr addr(const char* text) { return *parse_ip_addr(text); }

// Member order matters: the strand needs ctx, and the agent's initializer uses strand and own, so
// they come first. The agent's callbacks capture this, so the object has to stay where it was
// built.
struct FakeNet {
  asio::io_context ctx;
  Strand strand{asio::make_strand(asio::any_io_executor(ctx.get_executor()))};
  std::vector<base::Bytes> sent;
  EndpointId own = new_id();
  // The loopback entry sits between two reachable ones, so a correct announcement has to leave it
  // out and keep the order of the others.
  std::vector<IpAddr> own_addrs{addr("192.0.2.1:7777"), addr("127.0.0.1:7777"), addr("[2001:db8::1]:7778")};
  std::shared_ptr<Agent> agent = std::make_shared<Agent>(
      strand, own, [this] { return own_addrs; },
      [this](base::ByteView p) { sent.emplace_back(p.begin(), p.end()); });

  // Runs the strand's work until `cond` holds (at most the peer deadline).
  template <class Cond>
  bool run_until(Cond cond) {
    const auto until = std::chrono::steady_clock::now() + testsupport::PEER_DEADLINE;
    while (!cond() && std::chrono::steady_clock::now() < until) {
      // An io_context that has run out of work stays stopped, and run_for would return at once
      // without this restart.
      ctx.restart();
      // Short slices let the condition be checked again every few milliseconds while timers still
      // get to fire.
      ctx.run_for(5ms);
    }
    return cond();
  }
  // Decodes the stored packets in sending order. Packets that do not parse are skipped, so the
  // result can be shorter than sent.
  std::vector<Message> messages() const {
    std::vector<Message> out;
    for (auto& p : sent)
      if (auto m = parse(p)) out.push_back(*m);
    return out;
  }
};

TEST(MdnsAgent, AnnouncesOnlyAddressesAPeerCanReach) {
  FakeNet net;
  net.agent->start();
  // The context has not run yet, so the first announcement goes out inside start() itself.
  ASSERT_EQ(net.sent.size(), 1u);
  auto m = net.messages();
  ASSERT_EQ(m.size(), 1u);
  ASSERT_EQ(m[0].records.size(), 1u);
  EXPECT_EQ(m[0].records[0].id, net.own);
  EXPECT_EQ(m[0].records[0].ttl, static_cast<std::uint32_t>(OWN_TTL.count()));
  std::vector<IpAddr> want{addr("192.0.2.1:7777"), addr("[2001:db8::1]:7778")};
  EXPECT_EQ(m[0].records[0].addrs, want);
  // And once more a second later.
  EXPECT_TRUE(net.run_until([&] { return net.sent.size() == 2; }));
}

TEST(MdnsAgent, AnswersQuestionsForItsOwnIdOnly) {
  FakeNet net;
  std::vector<EndpointId> other{new_id()};
  net.agent->on_packet(encode_query(other));
  EXPECT_TRUE(net.sent.empty());
  // One question packet can carry several ids. The foreign id ahead of the agent's own must
  // neither hide it nor show up in the answer.
  std::vector<EndpointId> mine{new_id(), net.own};
  net.agent->on_packet(encode_query(mine));
  ASSERT_EQ(net.sent.size(), 1u);
  auto m = net.messages();
  ASSERT_EQ(m[0].records.size(), 1u);
  EXPECT_EQ(m[0].records[0].id, net.own);
}

TEST(MdnsAgent, AFloodOfQuestionsGetsFewAnswers) {
  FakeNet net;
  std::vector<EndpointId> mine{net.own};
  for (int i = 0; i < 100; ++i) net.agent->on_packet(encode_query(mine));
  // One now; the rest are served by one more answer once the gap has passed.
  EXPECT_LE(net.sent.size(), 2u);
  // At least two answers shows that questions held back by the rate limit are still served; the
  // bound below keeps 100 questions to three packets at most.
  EXPECT_TRUE(net.run_until([&] { return net.sent.size() >= 2; }));
  EXPECT_LE(net.sent.size(), 3u);
}

TEST(MdnsAgent, NothingToSayWithoutReachableAddresses) {
  FakeNet net;
  // Replaced before start(). The agent gets its addresses through a callback that reads this
  // member, so it sees the new list, which is all loopback.
  net.own_addrs = {addr("127.0.0.1:1"), addr("[::1]:2")};
  net.agent->start();
  std::vector<EndpointId> mine{net.own};
  net.agent->on_packet(encode_query(mine));
  EXPECT_TRUE(net.sent.empty());
}

TEST(MdnsAgent, LookupAsksAndReportsWhatIsAnswered) {
  FakeNet net;
  auto peer = new_id();
  std::vector<std::vector<IpAddr>> found;
  bool ended = false;
  // The 30 s wait is far longer than the test needs, so the end callback must not have fired when
  // ended is checked.
  net.agent->lookup(
      peer, 30s, [&](const std::vector<IpAddr>& a) { found.push_back(a); }, [&] { ended = true; });
  auto asked = net.messages();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(asked[0].response);
  EXPECT_EQ(asked[0].questions, std::vector<EndpointId>{peer});
  // Asked again while no answer comes.
  EXPECT_TRUE(net.run_until([&] { return net.sent.size() >= 2; }));

  net.agent->on_packet(encode_response(Record{peer, 120, {addr("192.0.2.9:1")}}));
  // The same address again reports nothing new; a second one does.
  net.agent->on_packet(encode_response(Record{peer, 120, {addr("192.0.2.9:1"), addr("192.0.2.10:1")}}));
  // Each callback carries just the addresses not reported before: the first packet gives .9, and
  // the second, holding .9 and .10, gives .10 alone.
  std::vector<std::vector<IpAddr>> want{{addr("192.0.2.9:1")}, {addr("192.0.2.10:1")}};
  EXPECT_EQ(found, want);
  EXPECT_FALSE(ended);
  // A record for someone else reports nothing.
  net.agent->on_packet(encode_response(Record{new_id(), 120, {addr("192.0.2.11:1")}}));
  EXPECT_EQ(found.size(), 2u);
}

TEST(MdnsAgent, CachedAnswersServeTheNextLookupAtOnce) {
  FakeNet net;
  auto peer = new_id();
  // Arrives before anyone asks; the agent caches answers it did not request.
  net.agent->on_packet(encode_response(Record{peer, 120, {addr("192.0.2.9:1")}}));
  std::vector<IpAddr> found;
  net.agent->lookup(
      peer, 30s, [&](const std::vector<IpAddr>& a) { found = a; }, [] {});
  // Accepts a callback made inside lookup() as well as one that comes later through the strand.
  EXPECT_TRUE(net.run_until([&] { return !found.empty(); }));
  EXPECT_EQ(found, std::vector<IpAddr>{addr("192.0.2.9:1")});
  // A goodbye withdraws the record.
  net.agent->on_packet(encode_response(Record{peer, 0, {}}));
  // The record came with a ttl of 120 s, so an empty result here is the work of the goodbye and
  // not of expiry.
  EXPECT_TRUE(net.agent->cache().get(peer, std::chrono::steady_clock::now()).empty());
}

TEST(MdnsAgent, LookupEndsWhenItsWaitIsOver) {
  FakeNet net;
  bool ended = false;
  net.agent->lookup(
      new_id(), 300ms, [](const std::vector<IpAddr>&) {}, [&] { ended = true; });
  EXPECT_TRUE(net.run_until([&] { return ended; }));
}

TEST(MdnsAgent, StopWithdrawsTheRecordAndEndsLookups) {
  FakeNet net;
  bool ended = false;
  net.agent->lookup(
      new_id(), 30s, [](const std::vector<IpAddr>&) {}, [&] { ended = true; });
  // Drops the question that lookup() sent, so what follows counts only what stop() sends.
  net.sent.clear();
  net.agent->stop();
  // Checked without running the context: stop() ends pending lookups before it returns, although
  // this one had 30 s to wait.
  EXPECT_TRUE(ended);
  auto m = net.messages();
  ASSERT_EQ(m.size(), 1u);
  ASSERT_EQ(m[0].records.size(), 1u);
  // A ttl of 0 is the goodbye that makes a receiving cache drop the record. It is sent here even
  // though start() was never called.
  EXPECT_EQ(m[0].records[0].ttl, 0u);
  // Stopped: no more answers.
  std::vector<EndpointId> mine{net.own};
  net.agent->on_packet(encode_query(mine));
  EXPECT_EQ(net.sent.size(), 1u);
}

TEST(MdnsAgent, AFloodOfRecordsKeepsTheCacheBounded) {
  FakeNet net;
  // Every record has a new id and the largest 32-bit ttl, about 136 years in seconds, so none of
  // them expires to make room.
  for (int i = 0; i < 1000; ++i)
    net.agent->on_packet(encode_response(Record{new_id(), 0xFFFFFFFFu, {addr("192.0.2.1:1")}}));
  EXPECT_LE(net.agent->cache().size(), AnswerCache::MAX_ENTRIES);
}

TEST(MdnsAgent, OnlyEndpointsBoundBeyondLoopbackGetTheLookup) {
  // The variable belongs to the whole process, so its value is kept and put back at the end. The
  // loop uses EXPECT, which does not return early, so a failed case cannot skip the restore.
  const auto saved = platform::env_raw("ORV_QUIC_MDNS");
  struct Case {
    std::vector<IpAddr> bound;
    bool no_address_lookup;
    std::optional<std::string> env;
    bool wanted;
  };
  const auto v4_lo = addr("127.0.0.1:1"), v6_lo = addr("[::1]:1"), v4_any = addr("0.0.0.0:1"),
             v6_any = addr("[::]:1"), lan = addr("192.0.2.1:1");
  // One address beyond loopback is enough, as the mixed {v4_lo, v6_any} row shows.
  // no_address_lookup and "off" each turn the lookup off even for wildcard binds.
  const std::vector<Case> cases = {
      {{v4_lo, v6_lo}, false, std::nullopt, false},  // a loopback bind never joins the network
      {{v4_lo}, false, std::nullopt, false},
      {{v4_any, v6_any}, false, std::nullopt, true},
      {{v4_lo, v6_any}, false, std::nullopt, true},
      {{lan}, false, std::nullopt, true},
      {{v4_any, v6_any}, true, std::nullopt, false},
      {{v4_any, v6_any}, false, std::string("off"), false},
      {{v4_any, v6_any}, false, std::string("on"), true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    platform::env_set("ORV_QUIC_MDNS", cases[i].env);
    EndpointConfig cfg;
    cfg.no_address_lookup = cases[i].no_address_lookup;
    EXPECT_EQ(lookup_wanted(cfg, cases[i].bound), cases[i].wanted);
  }
  platform::env_set("ORV_QUIC_MDNS", saved);
}

TEST(MdnsCache, BoundsEntriesAddressesAndTime) {
  AnswerCache cache;
  // Every put and get takes its time as an argument, so expiry is tested by adding to t0 instead
  // of sleeping.
  const auto t0 = AnswerCache::Clock::now();
  // Entries: the one closest to expiry makes room.
  const auto first = new_id();
  cache.put(first, {addr("192.0.2.1:1")}, 10s, t0);
  // With the first entry that makes MAX_ENTRIES + 11 insertions, so 11 must go. The first has 10 s
  // left against 60 s for the rest, so it goes before them.
  for (std::size_t i = 0; i < AnswerCache::MAX_ENTRIES + 10; ++i)
    cache.put(new_id(), {addr("192.0.2.2:1")}, 60s, t0);
  EXPECT_EQ(cache.size(), AnswerCache::MAX_ENTRIES);
  EXPECT_TRUE(cache.get(first, t0).empty());

  // Addresses: newest first, at most MAX_ADDRS.
  const auto id = new_id();
  for (int i = 1; i <= 40; ++i)
    cache.put(id, {IpAddr(asio::ip::address_v4(0xC0000200u + static_cast<unsigned>(i)), 1)}, 60s, t0);
  auto addrs = cache.get(id, t0);
  ASSERT_EQ(addrs.size(), AnswerCache::MAX_ADDRS);
  EXPECT_EQ(addrs.front(), IpAddr(asio::ip::address_v4(0xC0000200u + 40), 1));

  // Time: a record claiming days is kept for MAX_TTL at most.
  const auto long_lived = new_id();
  cache.put(long_lived, {addr("192.0.2.3:1")}, std::chrono::hours(24 * 400), t0);
  EXPECT_FALSE(cache.get(long_lived, t0 + AnswerCache::MAX_TTL - 1s).empty());
  // The limit itself is already too late: the record is there one second before MAX_TTL and gone
  // exactly at it.
  EXPECT_TRUE(cache.get(long_lived, t0 + AnswerCache::MAX_TTL).empty());

  // A ttl of 0 or no address withdraws.
  const auto gone = new_id();
  cache.put(gone, {addr("192.0.2.4:1")}, 60s, t0);
  cache.put(gone, {}, 0s, t0);
  EXPECT_TRUE(cache.get(gone, t0).empty());
}

}  // namespace
}  // namespace orv::quic::detail::mdns
