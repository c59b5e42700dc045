// The broker's network commands end to end: brokers with loopback network hosts, driven by
// brain clients over the local socket.

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/base64.hpp"
#include "broker/broker.hpp"
#include "broker/net_commands.hpp"
#include "broker/served_broker.hpp"
#include "ipc/brain.hpp"
#include "nethost/nethost.hpp"
#include "nethost/nethost_internal.hpp"
#include "support/brain_connect.hpp"
#include "support/loopback_host_config.hpp"
#include "support/store_temp_home.hpp"

namespace orv::broker {
namespace {

using namespace std::chrono_literals;
using base::Json;

// Feeds socket_name(). The post-increment hands out 0, 1, 2 and so on, and being atomic it gives
// two callers different numbers even if they ask at the same moment.
std::atomic<int> g_socket_counter{0};

// The process id keeps test processes that run side by side apart, and the counter keeps brokers
// within one process apart. In process 500 the first two names are "orv-nethost-test-500-0.sock"
// and "orv-nethost-test-500-1.sock".
std::string socket_name() {
  return "orv-nethost-test-" + std::to_string(::getpid()) + "-" + std::to_string(g_socket_counter++) +
         ".sock";
}

// The operation timeout is the one setting the tests vary here; the rest comes from the shared
// loopback configuration. The silent-peer test shortens it so that its dials give up quickly.
nethost::NetHostConfig loopback_config(std::chrono::milliseconds op_timeout = nethost::DEFAULT_OP_TIMEOUT) {
  nethost::NetHostConfig c = testsupport::loopback_host_config();
  c.op_timeout = op_timeout;
  return c;
}

// Bundles what a test needs to check a broker from two sides: the name lets brains connect, and
// the host is the same instance the broker was bound with, so replies can be compared with the
// host's own tables.
struct TestBroker {
  std::string name;
  std::shared_ptr<nethost::NetHost> host;
  broker::ServedBroker broker;  // last: it ends before its host is let go
};

// Gives each test its own temporary directory, which holds the journals of all brokers it starts.
// The subdirectory passed to start() decides which journal a broker gets, so two brokers share
// state on disk exactly when a test asks for it.
struct BrokerNetTest : ::testing::Test {
  void SetUp() override {
    // A failed ASSERT leaves SetUp at once, so ORV_HOME is never pointed at an empty path.
    ASSERT_FALSE(dir.path().empty());
    home.emplace("ORV_HOME", dir.path().string());
  }

  // The journal is <dir>/<sub>/effects.log: start("a") and start("b") are independent, while a
  // second start("a") goes back to the first one's journal. The checks are EXPECT because gtest's
  // ASSERT macros need a function returning void; on failure the caller gets a partly filled
  // TestBroker and the test is already marked as failed.
  TestBroker start(const std::string& sub, bool with_host = true,
                   std::chrono::milliseconds op_timeout = nethost::DEFAULT_OP_TIMEOUT) {
    TestBroker t;
    t.name = socket_name();
    if (with_host) {
      auto host = nethost::NetHost::start(loopback_config(op_timeout));
      EXPECT_TRUE(host.ok()) << (host.ok() ? "" : host.error().message);
      // After a failed start the host stays null, and the bind below then goes ahead as it would
      // for a broker without networking.
      if (host.ok()) t.host = *host;
    }
    // A null host is how a broker without networking is made; with_host = false takes this path on
    // purpose.
    auto broker = Broker::bind(t.name, dir.path() / sub / "effects.log", t.host);
    EXPECT_TRUE(broker.ok()) << (broker.ok() ? "" : broker.error().message);
    if (!broker.ok()) return t;
    t.broker = broker::ServedBroker(*broker);
    return t;
  }

  // Each call connects a separate client, so one brain can send while another on the same broker
  // does nothing but read events.
  ipc::BrainClient brain(const TestBroker& t) {
    return testsupport::connect_brain(t.name, testsupport::PEER_DEADLINE);
  }

  // Sends a raw command and returns the message of the "error" event that answers it.
  std::string error_of(ipc::BrainClient& c, std::string_view kind, Json payload) {
    // The raw request goes around the typed client calls, so tests can send payloads with missing
    // fields, wrong types or bad base64. Events other than errors are skipped. If the command
    // unexpectedly succeeds, the loop reads on until some error event turns up or a read fails,
    // and the text returned then does not match what the test expects.
    EXPECT_TRUE(c.send_request(kind, std::move(payload)).ok());
    for (;;) {
      auto ev = c.next_event();
      if (!ev.ok()) return "read failed: " + ev.error().message;
      if (auto* e = ev->get<base::Error>()) return e->message;
    }
  }

  testsupport::TempDir dir;
  // Declared after dir, so it is destroyed first: the environment override ends before the
  // directory object it names. It is optional because the path is checked in SetUp before the
  // override is made.
  std::optional<testsupport::ScopedEnv> home;
};

TEST_F(BrokerNetTest, StatusWithAndWithoutAHost) {
  auto b = start("b");
  auto none = start("none", false);
  auto cb = brain(b);
  auto status = cb.net_status();
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_TRUE(status->enabled);
  ASSERT_TRUE(status->node_id_hex.has_value());
  // Compared with the host object itself, so the reply must describe the very host this broker was
  // bound with.
  EXPECT_EQ(*status->node_id_hex, b.host->node_id_hex());
  EXPECT_TRUE(status->addr.is_object());
  EXPECT_EQ(status->conn_count, 0u);

  auto cn = brain(none);
  auto off = cn.net_status();
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(off->node_id_hex.has_value());
  EXPECT_TRUE(off->addr.is_null());
  EXPECT_EQ(off->conn_count, 0u);

  // Dialing and pairing answer with this long text, the stream and presence commands below with
  // the short "net disabled". Both are compared in full, so a change of wording in the broker has
  // to be made here too.
  const std::string no_host = "net disabled: this broker was bound without a network host";
  EXPECT_EQ(error_of(cn, "net-dial", Json{{"addr", status->addr}}), no_host);
  // The host check comes before the address is parsed, so even a malformed address gets the
  // no-host answer. With a host, a bad address is reported as "bad net-dial addr: ", as
  // ErrorTextsWithAndWithoutOpId shows.
  EXPECT_EQ(error_of(cn, "net-dial", Json{{"addr", "not an address"}}), no_host);
  EXPECT_EQ(error_of(cn, "net-dial-loopback", nullptr), no_host);
  EXPECT_EQ(error_of(cn, "pair-join", Json{{"subnet", "s"}, {"code", "123456"}}), no_host);
  EXPECT_EQ(error_of(cn, "net-streams", nullptr), "net disabled");
  EXPECT_EQ(error_of(cn, "net-stream-open", Json{{"conn_id", 1}}), "net disabled");
  EXPECT_EQ(error_of(cn, "net-stream-send", Json{{"stream_id", 1}, {"data_b64", ""}}), "net disabled");
  EXPECT_EQ(error_of(cn, "net-stream-subscribe", Json{{"stream_id", 1}, {"from_seq", 0}}), "net disabled");
  EXPECT_EQ(error_of(cn, "net-presence-subscribe", Json{{"from_seq", 0}}), "net disabled");
  // Decoding comes before the host check, base64 too.
  EXPECT_EQ(error_of(cn, "net-dial", Json::object()), "bad net-dial payload: missing field `addr`");
  // rfind(prefix, 0) can only match at position 0, so a result of 0 means "starts with". The rest
  // of the message is the decoder's own wording and is left unchecked.
  EXPECT_EQ(error_of(cn, "net-stream-send", Json{{"stream_id", 1}, {"data_b64", "!!"}})
                .rfind("bad net-stream-send base64: ", 0),
            0u);
  // A send in the form brains write it, which the broker reads without decoding its JSON,
  // gets the same answers.
  EXPECT_EQ(error_of(cn, "net-stream-send", Json{{"stream_id", 1}, {"data_b64", "QQ=="}, {"finish", false}}),
            "net disabled");
  EXPECT_EQ(error_of(cn, "net-stream-send", Json{{"stream_id", 1}, {"data_b64", "!!"}, {"finish", true}})
                .rfind("bad net-stream-send base64: ", 0),
            0u);
}

// Runs each command twice under one op id and checks both the reply and the host's tables. Op 1 is
// the dial, op 2 the open and ops 10 to 14 the sends; the numbers must not overlap, because all
// network commands draw on one set of op ids.
TEST_F(BrokerNetTest, DialOpenSendExactlyOnceAndTheBytesArriveInOrder) {
  auto a = start("a");
  auto b = start("b");
  auto ca = brain(a);
  auto cb = brain(b);
  auto status = cb.net_status();
  ASSERT_TRUE(status.ok());

  auto d1 = ca.net_dial(status->addr, 1);
  ASSERT_TRUE(d1.ok()) << d1.error().message;
  EXPECT_TRUE(d1->applied_now);
  EXPECT_EQ(d1->op_id, 1u);
  EXPECT_EQ(d1->remote_id_hex, b.host->node_id_hex());
  EXPECT_TRUE(d1->remote_addr.is_object());
  // The same op id and address again: the reply must carry the connection of the first dial, with
  // applied_now false to mark it as a replay.
  auto d2 = ca.net_dial(status->addr, 1);
  ASSERT_TRUE(d2.ok()) << d2.error().message;
  EXPECT_FALSE(d2->applied_now);
  EXPECT_EQ(d2->conn_id, d1->conn_id);
  EXPECT_EQ(d2->remote_id_hex, d1->remote_id_hex);
  // The reply alone could call itself a replay while a second connection was made; the host's own
  // count rules that out.
  EXPECT_EQ(a.host->conn_count(), 1u);

  auto o1 = ca.net_stream_open(d1->conn_id, 2);
  ASSERT_TRUE(o1.ok()) << o1.error().message;
  EXPECT_TRUE(o1->applied_now);
  auto o2 = ca.net_stream_open(d1->conn_id, 2);
  ASSERT_TRUE(o2.ok());
  EXPECT_FALSE(o2->applied_now);
  EXPECT_EQ(o2->stream_id, o1->stream_id);
  EXPECT_EQ(a.host->list_streams().size(), 1u);

  std::string expected;
  std::uint64_t op = 10;
  for (int i = 0; i < 5; ++i) {
    std::string chunk = "part " + std::to_string(i) + "|";
    // Each chunk is added once although it is sent twice, so a repeat that got through would show
    // up in the final comparison as "part 0|part 0|".
    expected += chunk;
    auto sent = ca.net_stream_send(o1->stream_id, base::Bytes(chunk.begin(), chunk.end()), op, false);
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    ASSERT_TRUE(sent->has_value());
    EXPECT_TRUE((*sent)->applied_now);
    // The same op again crosses nothing.
    auto again = ca.net_stream_send(o1->stream_id, base::Bytes(chunk.begin(), chunk.end()), op, false);
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(again->has_value());
    EXPECT_FALSE((*again)->applied_now);
    EXPECT_EQ((*again)->op_id, op);
    ++op;
  }
  // Without an op id a send has no reply; the finish rides on it.
  auto fin = ca.net_stream_send(o1->stream_id, {}, std::nullopt, true);
  ASSERT_TRUE(fin.ok());
  // An empty optional means there was no reply to wait for, so success here says nothing yet about
  // the finish having arrived. The polling below establishes that.
  EXPECT_FALSE(fin->has_value());

  std::uint64_t sid = 0;
  // The id is looked up in b's own table, not taken from a's reply. Zero stands for "not found
  // yet". A failed query returns true to stop the polling early, and sid is then still 0, so the
  // ASSERT after it ends the test.
  testsupport::eventually([&] {
    auto streams = cb.net_streams();
    EXPECT_TRUE(streams.ok()) << streams.error().message;
    if (!streams.ok()) return true;
    if (!streams->empty() && streams->front().finished) sid = streams->front().stream_id;
    return sid != 0;
  });
  ASSERT_NE(sid, 0u) << "stream never finished at the receiver";

  // A late subscriber gets everything in order, then the end. A brain drops events that arrive
  // while it waits for a reply, so this one only reads events from here on.
  ASSERT_TRUE(cb.net_stream_subscribe(sid, 0).ok());
  std::string got;
  // Events of other kinds are passed over. Only the end of the stream leaves the loop normally; a
  // failed read ends the test.
  for (;;) {
    auto ev = cb.next_event();
    ASSERT_TRUE(ev.ok()) << ev.error().message;
    if (auto* data = ev->get<ipc::BrainEvent::StreamData>()) got.append(data->data.begin(), data->data.end());
    if (auto* end = ev->get<ipc::NetStreamEof>()) {
      EXPECT_EQ(end->stream_id, sid);
      break;
    }
  }
  EXPECT_EQ(got, expected);

  // The presence feed from 0 on b: the connection from a, seq 0.
  auto cp = brain(b);
  ASSERT_TRUE(cp.send_request("net-presence-subscribe", Json{{"from_seq", 0}}).ok());
  auto ev = cp.next_event();
  ASSERT_TRUE(ev.ok()) << ev.error().message;
  auto* p = ev->get<ipc::NetPresenceEvent>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->seq, 0u);
  EXPECT_EQ(p->kind, "connected");
  // b has met just one connection, the dial under op 1. The repeated dial must not have produced
  // another, so the first entry of the feed is connection 1 at seq 0.
  EXPECT_EQ(p->conn_id, 1u);
  EXPECT_EQ(p->remote_id_hex, a.host->node_id_hex());
}

TEST_F(BrokerNetTest, LoopbackDialAndStreams) {
  auto a = start("a");
  auto ca = brain(a);
  ASSERT_TRUE(ca.send_request("net-dial-loopback", nullptr).ok());
  auto first = ca.next_event();
  ASSERT_TRUE(first.ok());
  auto* d1 = first->get<ipc::NetDialed>();
  ASSERT_NE(d1, nullptr);
  EXPECT_TRUE(d1->applied_now);
  // A loopback connection joins the host to itself, so there is no remote address to report, and
  // the remote id checked below is the host's own.
  EXPECT_TRUE(d1->remote_addr.is_null());
  EXPECT_FALSE(d1->op_id.has_value());
  EXPECT_EQ(d1->remote_id_hex, a.host->node_id_hex());
  ASSERT_TRUE(ca.send_request("net-dial-loopback", nullptr).ok());
  auto second = ca.next_event();
  ASSERT_TRUE(second.ok());
  ASSERT_NE(second->get<ipc::NetDialed>(), nullptr);
  // Neither request has an op id, so this is not a replay by op id: a second loopback dial hands
  // back the existing connection anyway.
  EXPECT_EQ(second->get<ipc::NetDialed>()->conn_id, d1->conn_id);

  auto near = ca.net_stream_open(d1->conn_id, std::nullopt);
  ASSERT_TRUE(near.ok()) << near.error().message;
  EXPECT_TRUE(near->applied_now);
  EXPECT_FALSE(near->op_id.has_value());
  auto streams = ca.net_streams();
  ASSERT_TRUE(streams.ok());
  // Both ends of the stream live in this one host, so a single open adds two rows. Only the row
  // with the id returned to the opener may count as locally initiated.
  ASSERT_EQ(streams->size(), 2u);
  for (const auto& s : *streams) EXPECT_EQ(s.initiated_locally, s.stream_id == near->stream_id);

  // The far end's reader is a brain of its own: the sender's brain drops the events it meets
  // while waiting for "net-sent".
  auto reader = brain(a);
  // The far end is numbered just before the near end: if the open returned stream 2, the reader
  // subscribes to stream 1. This depends on the order in which the host gives out the two ids.
  ASSERT_TRUE(reader.net_stream_subscribe(near->stream_id - 1, 0).ok());
  std::string text = "over the pipe";
  // Data and finish travel in one request here, so the reader must see the text and then the end
  // without a further send.
  auto sent = ca.net_stream_send(near->stream_id, base::Bytes(text.begin(), text.end()), 77, true);
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  ASSERT_TRUE(sent->has_value());
  EXPECT_TRUE((*sent)->applied_now);
  std::string got;
  for (;;) {
    auto ev = reader.next_event();
    ASSERT_TRUE(ev.ok()) << ev.error().message;
    if (auto* data = ev->get<ipc::BrainEvent::StreamData>()) got.append(data->data.begin(), data->data.end());
    if (auto* end = ev->get<ipc::NetStreamEof>()) {
      // The single chunk took seq 0, so the next one would be 1. The finish takes no sequence
      // number of its own.
      EXPECT_EQ(end->next_seq, 1u);
      break;
    }
  }
  EXPECT_EQ(got, text);
}

TEST_F(BrokerNetTest, ErrorTextsWithAndWithoutOpId) {
  auto a = start("a");
  auto ca = brain(a);
  // Pairs of requests that differ only in op_id: without one the bare cause comes back, with one
  // it is prefixed by the command, as in "net-stream-open failed: no such conn 7".
  EXPECT_EQ(error_of(ca, "net-stream-open", Json{{"conn_id", 7}}), "no such conn 7");
  EXPECT_EQ(error_of(ca, "net-stream-open", Json{{"conn_id", 7}, {"op_id", 1}}),
            "net-stream-open failed: no such conn 7");
  EXPECT_EQ(error_of(ca, "net-stream-send", Json{{"stream_id", 42}, {"data_b64", "aGk="}}),
            "no such stream 42");
  EXPECT_EQ(error_of(ca, "net-stream-send", Json{{"stream_id", 42}, {"data_b64", "aGk="}, {"op_id", 2}}),
            "net-stream-send failed: no such stream 42");
  EXPECT_EQ(error_of(ca, "net-stream-subscribe", Json{{"stream_id", 42}, {"from_seq", 0}}),
            "no such stream 42");
  // The payload decodes, since the addr field is present, but 5 is not an address. That gives the
  // "addr" prefix, not the "payload" prefix of a missing field.
  EXPECT_EQ(error_of(ca, "net-dial", Json{{"addr", 5}}).rfind("bad net-dial addr: ", 0), 0u);
  EXPECT_EQ(error_of(ca, "net-stream-open", Json{{"op_id", 1}}),
            "bad net-stream-open payload: missing field `conn_id`");
  // A failed open left op 1 pending: a re-drive runs it again, now on a real connection.
  auto loop = a.host->dial_loopback();
  // The loopback connection was made directly on the host and used no op id, so op 1 is still
  // known only from the failed open on connection 7. That this open on another connection is
  // accepted shows a failed use does not tie the op id to its target.
  auto opened = ca.net_stream_open(loop.conn_id, 1);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_TRUE(opened->applied_now);
  // The op ids of all network commands share one space: op 1 belongs to that open now.
  EXPECT_EQ(error_of(ca, "net-dial", Json{{"addr", a.host->addr()}, {"op_id", 1}}),
            "op_id 1 was already used by net-stream-open on connection " + std::to_string(loop.conn_id) +
                "; use a fresh op_id");
  // pair-join against a responder that holds no such subnet: a classed "pair-joined".
  ASSERT_TRUE(ca.send_request("pair-join",
                              Json{{"subnet", "s"}, {"code", "123456"}, {"responder_addr", a.host->addr()}})
                  .ok());
  auto joined = ca.next_event();
  ASSERT_TRUE(joined.ok()) << joined.error().message;
  auto* reply = joined->get<ipc::PairJoinReply>();
  ASSERT_NE(reply, nullptr);
  // A refused join comes back as an ordinary reply with ok false, not as an error event.
  // error_of() would skip it and keep reading, which is why the request is sent and read by hand.
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->failure_class, "unknown-subnet") << reply->detail;
}

TEST_F(BrokerNetTest, RestartedBrokerOnTheSameJournalAsksForFreshOpIds) {
  auto a = start("a");
  auto b = start("b");
  auto addr = b.host->addr();
  // Kept outside the inner scope because the requests after the restart must name the old
  // connection and stream exactly; a different target would be refused as another use of the op
  // id.
  std::uint64_t conn_id = 0;
  std::uint64_t stream_id = 0;
  {
    // This brain lives only in the inner block, so it is gone before the broker is stopped.
    auto ca = brain(a);
    auto dialed = ca.net_dial(addr, 1);
    ASSERT_TRUE(dialed.ok()) << dialed.error().message;
    conn_id = dialed->conn_id;
    auto opened = ca.net_stream_open(dialed->conn_id, 2);
    ASSERT_TRUE(opened.ok());
    stream_id = opened->stream_id;
    auto sent = ca.net_stream_send(opened->stream_id, base::Bytes{'x'}, 3, false);
    ASSERT_TRUE(sent.ok());
  }

  // The same journal file, a new broker with a new host, once the first has let it go: one
  // journal belongs to one broker at a time.
  a.broker.stop();
  auto a2 = start("a");
  // The new broker shares only the journal with the old one. It has its own socket name and a host
  // with empty tables, so whatever it knows of ops 1 to 3 it read from the file.
  auto c2 = brain(a2);
  EXPECT_EQ(
      error_of(c2, "net-dial", Json{{"addr", addr}, {"op_id", 1}}),
      "net-dial op already applied but its connection is no longer held (broker restarted); retry with a "
      "fresh op_id");
  EXPECT_EQ(
      error_of(c2, "net-stream-open", Json{{"conn_id", conn_id}, {"op_id", 2}}),
      "stream-open op already applied but its stream is no longer held (broker restarted); retry with a "
      "fresh op_id");
  // Unlike a dial or an open, a replayed send has no live connection or stream to hand back, so it
  // can still be answered as already applied although the stream is gone.
  auto replay = c2.net_stream_send(stream_id, base::Bytes{'x'}, 3, false);
  ASSERT_TRUE(replay.ok()) << replay.error().message;
  ASSERT_TRUE(replay->has_value());
  EXPECT_FALSE((*replay)->applied_now);
  // The replay must not have created a stream to send on.
  EXPECT_TRUE(a2.host->list_streams().empty());
}

// Two brokers never share a journal: the second one on the same file fails to start, naming it.
TEST_F(BrokerNetTest, SecondBrokerOnTheSameJournalFailsToStart) {
  // No host is needed, since the journal is claimed whether or not networking is on. The broker
  // has to stay alive until the second bind has been tried.
  auto a = start("a", false);
  const auto journal = dir.path() / "a" / "effects.log";
  // The path matches the one start("a") builds, and the socket name is fresh, so the journal is
  // the only thing the two brokers can clash over.
  auto second = Broker::bind(socket_name(), journal, nullptr);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "effects journal " + journal.string() + " is in use by another broker");
}

// An op_id belongs to the command and target that first used it: any other use is refused
// before anything runs, while a repeat of the same use is answered as a replay.
TEST_F(BrokerNetTest, AnOpIdBelongsToOneCommandAndOneTarget) {
  // First gives op ids 1, 2, 3, 10 and 20 their owners, then tries each of them for something
  // else, and does much the same again after a restart. The ids in the tables below only make
  // sense against this setup.
  auto a = start("a");
  auto b = start("b");
  auto ca = brain(a);
  const Json b_addr = b.host->addr();
  const std::string b_id = b.host->node_id_hex();
  auto dialed = ca.net_dial(b_addr, 1);
  ASSERT_TRUE(dialed.ok()) << dialed.error().message;
  const std::uint64_t conn = dialed->conn_id;
  auto opened = ca.net_stream_open(conn, 2);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  auto other = ca.net_stream_open(conn, 3);
  ASSERT_TRUE(other.ok()) << other.error().message;
  const std::uint64_t stream_a = opened->stream_id;
  const std::uint64_t stream_b = other->stream_id;
  auto sent = ca.net_stream_send(stream_a, base::Bytes{'x'}, 10, false);
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  // A send whose stream does not exist fails and leaves op 20 free for another use.
  EXPECT_EQ(error_of(ca, "net-stream-send", Json{{"stream_id", 999}, {"data_b64", "eA=="}, {"op_id", 20}}),
            "net-stream-send failed: no such stream 999");
  // Op 20 now belongs to this open, which the last row of the cases relies on. It is also the
  // third stream on the connection, after those of ops 2 and 3, hence the count of 3 further down.
  auto reused = ca.net_stream_open(conn, 20);
  ASSERT_TRUE(reused.ok()) << reused.error().message;
  EXPECT_TRUE(reused->applied_now);

  // "eA==" is the single byte 'x', and finish is set on purpose: a refused send that slipped
  // through would add a byte or end the stream early, and the final "xy" check would catch it.
  auto send = [](std::uint64_t stream, std::uint64_t op) {
    return Json{{"stream_id", stream}, {"data_b64", "eA=="}, {"op_id", op}, {"finish", true}};
  };
  const std::string by_open = "net-stream-open on connection " + std::to_string(conn);
  // One refused request. earlier is the use that owns the op id, worded as the broker words it,
  // and op repeats the id from the payload so that the expected message can be built from it.
  struct Case {
    std::string what;
    std::string kind;
    Json payload;
    std::string earlier;
    std::uint64_t op;
  };
  // Some targets do not exist, such as connection conn + 1 and stream 999. They still get the op
  // id refusal and not "no such conn", so the op id is checked before the target is looked up.
  const std::vector<Case> cases = {
      {"open then send", "net-stream-send", send(stream_a, 2), by_open, 2},
      {"dial then send", "net-stream-send", send(stream_a, 1), "net-dial to peer " + b_id, 1},
      {"dial then open", "net-stream-open", Json{{"conn_id", conn}, {"op_id", 1}}, "net-dial to peer " + b_id,
       1},
      {"dial then dial elsewhere", "net-dial", Json{{"addr", a.host->addr()}, {"op_id", 1}},
       "net-dial to peer " + b_id, 1},
      {"send on stream A then send on stream B", "net-stream-send", send(stream_b, 10),
       "net-stream-send on stream " + std::to_string(stream_a), 10},
      {"send then open", "net-stream-open", Json{{"conn_id", conn}, {"op_id", 10}},
       "net-stream-send on stream " + std::to_string(stream_a), 10},
      {"open then open elsewhere", "net-stream-open", Json{{"conn_id", conn + 1}, {"op_id", 2}}, by_open, 2},
      {"open then dial", "net-dial", Json{{"addr", b_addr}, {"op_id", 3}}, by_open, 3},
      {"failed send, then open, then send", "net-stream-send", send(999, 20), by_open, 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(ca, c.kind, c.payload),
              "op_id " + std::to_string(c.op) + " was already used by " + c.earlier + "; use a fresh op_id")
        << c.what;
  }
  // Nothing was sent or opened by the refusals: the peer has the one stream byte of op 10 and
  // no finish, and the replays of the genuine uses answer as before.
  EXPECT_EQ(a.host->list_streams().size(), 3u);
  // Still only the connection of op 1: the refused dials to a's own address and to b added none.
  EXPECT_EQ(a.host->conn_count(), 1u);
  // The refusals must not have disturbed the records they ran into: ops 10, 2 and 1 are replayed
  // in their original form and return the original ids.
  auto replay_send = ca.net_stream_send(stream_a, base::Bytes{'x'}, 10, false);
  ASSERT_TRUE(replay_send.ok()) << replay_send.error().message;
  ASSERT_TRUE(replay_send->has_value());
  EXPECT_FALSE((*replay_send)->applied_now);
  auto replay_open = ca.net_stream_open(conn, 2);
  ASSERT_TRUE(replay_open.ok()) << replay_open.error().message;
  EXPECT_FALSE(replay_open->applied_now);
  EXPECT_EQ(replay_open->stream_id, stream_a);
  auto replay_dial = ca.net_dial(b_addr, 1);
  ASSERT_TRUE(replay_dial.ok()) << replay_dial.error().message;
  EXPECT_FALSE(replay_dial->applied_now);
  EXPECT_EQ(replay_dial->conn_id, conn);
  // The only accepted send with a finish. It closes stream A, which lets the receiver's side be
  // recognised below.
  auto fresh = ca.net_stream_send(stream_a, base::Bytes{'y'}, 30, true);
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  ASSERT_TRUE(fresh->has_value());
  EXPECT_TRUE((*fresh)->applied_now);

  std::string got;
  auto cb = brain(b);
  // Stream B and the stream of op 20 are never finished, so a finished row in b's table can only
  // be the far end of stream A. Zero again means "not found yet".
  std::uint64_t far = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       far == 0 && std::chrono::steady_clock::now() < deadline;) {
    auto streams = cb.net_streams();
    ASSERT_TRUE(streams.ok()) << streams.error().message;
    for (const auto& row : *streams)
      if (row.finished) far = row.stream_id;
    // Pauses between queries so that the wait does not spin; the deadline in the loop condition
    // bounds it if the finish never arrives.
    if (far == 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(far, 0u) << "the stream never finished at the receiver";
  ASSERT_TRUE(cb.net_stream_subscribe(far, 0).ok());
  for (;;) {
    auto ev = cb.next_event();
    ASSERT_TRUE(ev.ok()) << ev.error().message;
    if (auto* data = ev->get<ipc::BrainEvent::StreamData>()) got.append(data->data.begin(), data->data.end());
    if (ev->get<ipc::NetStreamEof>() != nullptr) break;
  }
  // 'x' from op 10 exactly once, then 'y' from op 30. Neither the replay of op 10 nor any refused
  // send left a byte behind.
  EXPECT_EQ(got, "xy");

  // A new broker on the same journal, once the first has let it go, still knows each op_id's
  // command and target: only the same use is a replay, and every other use is refused, naming
  // the use from before.
  { auto gone = std::move(ca); }
  // The block above moved ca into a local that died at its closing brace, so the brain is gone
  // before its broker stops. ca must not be used from here on.
  a.broker.stop();
  auto a2 = start("a");
  auto c2 = brain(a2);
  // The wording differs from the refusal in a running broker, for example "op_id 2 was already
  // used by net-stream-open on connection 1 before the broker restarted; use a fresh op_id" if
  // conn is 1.
  auto before_restart = [](std::uint64_t op, const std::string& earlier) {
    return "op_id " + std::to_string(op) + " was already used by " + earlier +
           " before the broker restarted; use a fresh op_id";
  };
  // The connections and streams named here no longer exist in the new host, so the peer,
  // connection and stream in each expected text must come from the journal.
  const std::vector<Case> after_restart = {
      {"dial then send", "net-stream-send", send(stream_a, 1), "net-dial to peer " + b_id, 1},
      {"dial then open", "net-stream-open", Json{{"conn_id", conn}, {"op_id", 1}}, "net-dial to peer " + b_id,
       1},
      {"open then dial", "net-dial", Json{{"addr", b_addr}, {"op_id", 2}}, by_open, 2},
      {"open then send", "net-stream-send", send(stream_a, 2), by_open, 2},
      {"send on stream A then send on stream B", "net-stream-send", send(stream_b, 10),
       "net-stream-send on stream " + std::to_string(stream_a), 10},
      {"send then open", "net-stream-open", Json{{"conn_id", conn}, {"op_id", 10}},
       "net-stream-send on stream " + std::to_string(stream_a), 10},
  };
  for (const auto& c : after_restart)
    EXPECT_EQ(error_of(c2, c.kind, c.payload), before_restart(c.op, c.earlier)) << c.what;
  auto replay = c2.net_stream_send(stream_a, base::Bytes{'x'}, 10, false);
  ASSERT_TRUE(replay.ok()) << replay.error().message;
  ASSERT_TRUE(replay->has_value());
  EXPECT_FALSE((*replay)->applied_now);
  // The same uses as before the restart, so they are not refused as foreign. They cannot be
  // answered as replays either, because the reply would have to name a connection or stream that
  // is gone.
  EXPECT_EQ(
      error_of(c2, "net-dial", Json{{"addr", b_addr}, {"op_id", 1}}),
      "net-dial op already applied but its connection is no longer held (broker restarted); retry with a "
      "fresh op_id");
  EXPECT_EQ(
      error_of(c2, "net-stream-open", Json{{"conn_id", conn}, {"op_id", 2}}),
      "stream-open op already applied but its stream is no longer held (broker restarted); retry with a "
      "fresh op_id");
  // The new host's ids pass over every id the journal names, so none of the old ones is a new
  // connection or stream.
  auto loop = a2.host->dial_loopback();
  // If numbering began again, a new connection could take the old number, and the journal's
  // "connection N" would then seem to mean the new one.
  EXPECT_NE(loop.conn_id, conn);
  auto fresh_open = c2.net_stream_open(loop.conn_id, 40);
  ASSERT_TRUE(fresh_open.ok()) << fresh_open.error().message;
  for (const auto& row : a2.host->list_streams()) {
    // 999 was never a stream, but the failed send under op 20 named it, so the new host must pass
    // over it as well.
    for (std::uint64_t old : {stream_a, stream_b, reused->stream_id, std::uint64_t{999}})
      EXPECT_NE(row.stream_id, old);
  }
}

TEST_F(BrokerNetTest, DialedConnectionThatLeftTheTable) {
  auto a = start("a");
  auto b = start("b");
  auto ca = brain(a);
  auto dialed = ca.net_dial(b.host->addr(), 9);
  ASSERT_TRUE(dialed.ok()) << dialed.error().message;
  // The handle is copied out inside the callback, and close() runs only after with() has returned,
  // not while the table is being accessed.
  std::optional<quic::Connection> conn = internal_tables(*a.host).conns.with(
      [&](nethost::NetShared::ConnTable& conns) { return conns.at(dialed->conn_id).conn; });
  ASSERT_TRUE(conn);
  conn->close(0, "bye");
  // The entry leaves the table some time after close() returns. Without this wait the repeated
  // dial could still find it and be answered as a normal replay.
  testsupport::eventually([&] { return a.host->conn_count() == 0; });
  ASSERT_EQ(a.host->conn_count(), 0u);
  // The broker is the same one, so the "broker restarted" text would not fit, and dialing again
  // would apply op 9 twice. The missing table entry gets an error of its own.
  EXPECT_EQ(error_of(ca, "net-dial", Json{{"addr", b.host->addr()}, {"op_id", 9}}),
            "dialed connection missing from the conn table");
}

TEST_F(BrokerNetTest, OperationBoundAgainstASilentPeer) {
  asio::io_context io;
  // Bound but never read, so the port is taken and the dial's datagrams go unanswered. Port 0 lets
  // the system pick a free one, which local_endpoint() reports below. The io_context is never run;
  // it only has to outlive the socket.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Each of the three dials below waits out the full bound, so 300ms keeps the test to about a
  // second. The figure also appears in the expected text, and the two must be changed together.
  auto a = start("a", true, 300ms);
  auto ca = brain(a);
  quic::EndpointAddr peer;
  // A newly generated key gives a well-formed peer id, so the dial gets past address decoding and
  // fails on the silence alone.
  peer.id = proto::generate_signing_key().public_key.bytes;
  peer.add(silent.local_endpoint());
  Json addr = net::peer_address_to_json(peer);
  const std::string bound =
      "broker QUIC op exceeded the 300ms bound (peer unresponsive) \u2014 failing as an ordinary per-peer "
      "error";
  EXPECT_EQ(error_of(ca, "net-dial", Json{{"addr", addr}, {"op_id", 5}}), "net-dial failed: " + bound);
  // The key stayed pending: the re-drive dials (and times out) again.
  EXPECT_EQ(error_of(ca, "net-dial", Json{{"addr", addr}, {"op_id", 5}}), "net-dial failed: " + bound);
  // Without an op id the same timeout is reported without the "net-dial failed: " prefix.
  EXPECT_EQ(error_of(ca, "net-dial", Json{{"addr", addr}}), bound);
}

}  // namespace
}  // namespace orv::broker
