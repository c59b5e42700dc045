/*
 * Checks a NetHost through its public calls: connections, streams, chunks replayed to subscribers,
 * presence events and the texts of errors. Most tests start their own hosts on loopback, open a
 * stream, send on one end and read the frames a FrameSink collected for the other. Chunks arrive
 * on other threads, so a test waits with eventually() or a sink's wait calls before it looks at
 * rows or frames. Two tests reach below the public calls: one closes a QUIC connection through the
 * host's internal tables, the other drives send_on_stream on hand-made pipes.
 */
#include "nethost/nethost.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/ip/udp.hpp>
#include <chrono>
#include <thread>

#include "base/base64.hpp"
#include "nethost/nethost_errors.hpp"
#include "nethost/nethost_internal.hpp"
#include "nethost/nethost_pump.hpp"
#include "nethost/nethost_send.hpp"
#include "quic/addr_json.hpp"
#include "support/eventually.hpp"
#include "support/host_addr.hpp"
#include "support/loopback_host_config.hpp"
#include "support/nethost_frames.hpp"

namespace orv::nethost {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::FrameSink;

NetHostConfig loopback_config(std::chrono::milliseconds op_timeout = DEFAULT_OP_TIMEOUT) {
  NetHostConfig c = testsupport::loopback_host_config();
  c.op_timeout = op_timeout;
  return c;
}

// A failed start is recorded here and gives null, so each test asserts the pointer before using
// it. Tests that need an operation to give up soon pass a short bound.
std::shared_ptr<NetHost> start_host(std::chrono::milliseconds op_timeout = DEFAULT_OP_TIMEOUT) {
  auto host = NetHost::start(loopback_config(op_timeout));
  EXPECT_TRUE(host.ok()) << (host.ok() ? "" : host.error().message);
  return host.ok() ? std::move(*host) : nullptr;
}

using testsupport::addr_of;

// For data frames only: an end frame carries next_seq and no data_b64, so loops over a whole
// replay stop before the last frame.
std::string text_of(const FrameSink::Json& frame) {
  auto bytes = base::b64_decode(frame["payload"]["data_b64"].get<std::string>());
  EXPECT_TRUE(bytes.ok());
  return std::string(bytes->begin(), bytes->end());
}

// The id is the public key in hex, two digits a byte, so 64 digits stand for 32 bytes. The last
// check pins the default bound on operations at ten seconds.
TEST(NetHost, StatusOfAFreshHost) {
  auto host = start_host();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->conn_count(), 0u);
  EXPECT_EQ(host->node_id_hex(), proto::public_key_hex(host->public_key()));
  EXPECT_EQ(host->node_id_hex().size(), 64u);
  auto addr = host->addr();
  ASSERT_TRUE(addr.is_object());
  EXPECT_EQ(addr["id"], host->node_id_hex());
  EXPECT_TRUE(host->list_streams().empty());
  EXPECT_EQ(host->op_timeout(), 10000ms);
}

// Lookups of ids never handed out must fail with the id in the text, since callers see that text.
// The address lookup gives null instead of an error, and it does so for a live loopback connection
// too, so null alone does not mean that the connection is unknown.
TEST(NetHost, UnknownIdsGiveNotFoundTexts) {
  auto host = start_host();
  ASSERT_TRUE(host);
  auto open = host->open_stream(7);
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().kind, base::ErrorKind::NotFound);
  EXPECT_EQ(open.error().message, "no such conn 7");
  auto send = host->send(42, base::Bytes{1}, false);
  ASSERT_FALSE(send.ok());
  EXPECT_EQ(send.error().message, "no such stream 42");
  FrameSink sink;
  auto sub = host->subscribe_stream(42, sink.writer, 0);
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(sub.error().message, "no such stream 42");
  host->unsubscribe_stream(42, sink.writer);  // not an error
  EXPECT_TRUE(host->conn_remote_addr(9).is_null());
  EXPECT_FALSE(host->conn_remote_id_hex(9).has_value());
}

// A host connected to itself holds both ends of each stream, so one open_stream lists two rows,
// and what is sent on one id is read by subscribers of the other. Dialing loopback again returns
// the same connection rather than a second one.
TEST(NetHost, LoopbackConnectionAndStreams) {
  auto host = start_host();
  ASSERT_TRUE(host);
  FrameSink presence;
  host->subscribe_presence(presence.writer, 0);
  auto first = host->dial_loopback();
  auto again = host->dial_loopback();
  EXPECT_EQ(first.conn_id, 1u);
  EXPECT_EQ(again.conn_id, 1u);
  EXPECT_EQ(first.remote_id_hex, host->node_id_hex());
  EXPECT_EQ(host->conn_count(), 1u);
  EXPECT_TRUE(host->conn_remote_addr(first.conn_id).is_null());

  auto near = host->open_stream(first.conn_id);
  ASSERT_TRUE(near.ok()) << near.error().message;
  EXPECT_EQ(*near, 2u);
  // The far end is numbered just before the near one: here near is 2, so far is 1. Only the near
  // end counts as initiated locally.
  const std::uint64_t far = *near - 1;
  auto rows = host->list_streams();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.conn_id, 1u);
    EXPECT_EQ(row.initiated_locally, row.stream_id == *near);
  }

  FrameSink far_sink, near_sink;
  ASSERT_TRUE(host->subscribe_stream(far, far_sink.writer, 0).ok());
  ASSERT_TRUE(host->subscribe_stream(*near, near_sink.writer, 0).ok());
  std::string hello = "hello far end";
  ASSERT_TRUE(host->send(*near, base::Bytes(hello.begin(), hello.end()), false).ok());
  std::string back = "and back";
  ASSERT_TRUE(host->send(far, base::Bytes(back.begin(), back.end()), false).ok());
  // An empty send without the end must not use up a seq. The greeting is seq 0, so the end frame
  // below says next_seq 1; an empty chunk in between would make it 2 and add a third frame.
  ASSERT_TRUE(host->send(*near, {}, false).ok());  // nothing at all
  ASSERT_TRUE(host->send(*near, {}, true).ok());   // only the end

  auto ff = far_sink.wait_for(2);
  ASSERT_EQ(ff.size(), 2u);
  EXPECT_EQ(text_of(ff[0]), hello);
  EXPECT_EQ(ff[0]["payload"]["stream_id"], far);
  EXPECT_EQ(ff[1]["kind"], "net-stream-eof");
  EXPECT_EQ(ff[1]["payload"]["next_seq"], 1);
  auto nf = near_sink.wait_for(1);
  ASSERT_EQ(nf.size(), 1u);
  EXPECT_EQ(text_of(nf[0]), back);

  // A finished pipe cannot be finished or written again.
  EXPECT_FALSE(host->send(*near, base::Bytes{1}, false).ok());
  // No presence events for the loopback connection.
  EXPECT_TRUE(presence.settle().empty());
}

// One send far larger than a single read is split into chunks of at most PUMP_READ_MAX bytes, and
// joining them by seq must give back the same bytes.
TEST(NetHost, LargeLoopbackSendArrivesInOrderInBoundedEntries) {
  auto host = start_host();
  ASSERT_TRUE(host);
  auto conn = host->dial_loopback();
  auto near = host->open_stream(conn.conn_id);
  ASSERT_TRUE(near.ok());
  base::Bytes big(200000);
  // The cast keeps the low byte: index 37 gives 259, stored as 3. The pattern repeats every 256
  // bytes, so the order of chunks is checked by seq below.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(host->send(*near, big, true).ok());
  FrameSink sink;
  // Waiting for the finished mark before subscribing makes the whole stream a replay: nobody was
  // reading while it arrived, yet it must start at seq 0.
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : host->list_streams())
      if (r.stream_id == *near - 1) return r.finished;
    return false;
  }));
  ASSERT_TRUE(host->subscribe_stream(*near - 1, sink.writer, 0).ok());
  auto frames = sink.wait_for_kind("net-stream-eof");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back()["kind"], "net-stream-eof");
  base::Bytes got;
  std::uint64_t seq = 0;
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    EXPECT_EQ(frames[i]["payload"]["seq"], seq++);
    auto b = base::b64_decode(frames[i]["payload"]["data_b64"].get<std::string>());
    ASSERT_TRUE(b.ok());
    EXPECT_LE(b->size(), PUMP_READ_MAX);
    got.insert(got.end(), b->begin(), b->end());
  }
  EXPECT_EQ(frames.back()["payload"]["next_seq"], seq);
  EXPECT_EQ(got, big);
}

// Follows one connection from dial to close as both hosts see it. Each host numbers connections
// and presence events for itself, so both sides report connection 1 and start at seq 0.
TEST(NetHost, TwoHostsDialOpenSendAndPresence) {
  auto a = start_host();
  auto b = start_host();
  ASSERT_TRUE(a && b);
  FrameSink a_presence, b_presence;
  a->subscribe_presence(a_presence.writer, 0);
  b->subscribe_presence(b_presence.writer, 0);

  auto dialed = a->dial(addr_of(*b));
  ASSERT_TRUE(dialed.ok()) << dialed.error().message;
  EXPECT_EQ(dialed->conn_id, 1u);
  EXPECT_EQ(dialed->remote_id_hex, b->node_id_hex());
  EXPECT_EQ(a->conn_count(), 1u);
  EXPECT_EQ(a->conn_remote_id_hex(1), b->node_id_hex());
  auto remote = a->conn_remote_addr(1);
  ASSERT_TRUE(remote.is_object()) << remote.dump();
  EXPECT_EQ(remote["id"], b->node_id_hex());

  auto ap = a_presence.wait_for(1);
  ASSERT_EQ(ap.size(), 1u);
  EXPECT_EQ(ap[0]["payload"].dump(),
            R"({"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":")" + b->node_id_hex() + R"("})");
  auto bp = b_presence.wait_for(1);
  ASSERT_EQ(bp.size(), 1u);
  EXPECT_EQ(bp[0]["payload"]["remote_id_hex"], a->node_id_hex());
  EXPECT_EQ(bp[0]["payload"]["conn_id"], 1);

  auto stream = a->open_stream(dialed->conn_id);
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  EXPECT_EQ(*stream, 1u);
  for (int i = 0; i < 20; ++i) {
    std::string s = "chunk-" + std::to_string(i) + ";";
    ASSERT_TRUE(a->send(*stream, base::Bytes(s.begin(), s.end()), false).ok());
  }
  // The peer learns of a QUIC stream when its first data arrives, not when it is opened, so b's
  // list has to be polled.
  ASSERT_TRUE(eventually([&] { return !b->list_streams().empty(); }));
  auto rows = b->list_streams();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].initiated_locally);
  EXPECT_EQ(rows[0].remote_id_hex, a->node_id_hex());
  ASSERT_TRUE(a->send(*stream, {}, true).ok());
  ASSERT_TRUE(eventually([&] { return b->list_streams()[0].finished; }));

  // A late subscriber from seq 1 gets the rest in order, then the end.
  FrameSink late;
  ASSERT_TRUE(b->subscribe_stream(rows[0].stream_id, late.writer, 1).ok());
  auto frames = late.wait_for_kind("net-stream-eof");
  ASSERT_GE(frames.size(), 1u);
  EXPECT_EQ(frames.back()["kind"], "net-stream-eof");
  std::string all;
  // The number of chunks is not fixed, because QUIC carries bytes and may join several sends. If
  // all twenty arrived as one chunk, it would be seq 0, and this subscriber would get only an end
  // with next_seq 1, which the checks below also accept.
  std::uint64_t seq = 1;
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    EXPECT_EQ(frames[i]["payload"]["seq"], seq++);
    all += text_of(frames[i]);
  }
  EXPECT_EQ(frames.back()["payload"]["next_seq"], seq);
  FrameSink from0;
  ASSERT_TRUE(b->subscribe_stream(rows[0].stream_id, from0.writer, 0).ok());
  std::string whole;
  auto f0 = from0.wait_for_kind("net-stream-eof");
  for (std::size_t i = 0; i + 1 < f0.size(); ++i) whole += text_of(f0[i]);
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "chunk-" + std::to_string(i) + ";";
  EXPECT_EQ(whole, expected);
  EXPECT_TRUE(whole.ends_with(all));

  // The dialer's stream is listed as initiated locally; a finished QUIC stream refuses more.
  auto arows = a->list_streams();
  ASSERT_EQ(arows.size(), 1u);
  EXPECT_TRUE(arows[0].initiated_locally);
  EXPECT_FALSE(a->send(*stream, {}, true).ok());

  // b closes the connection: both sides drop it and publish "disconnected" with the same id,
  // numbered without a gap.
  {
    // The connection handle is taken out of the table first and closed after with() has returned,
    // not from inside the access to the table.
    std::optional<quic::Connection> conn =
        internal_tables(*b).conns.with([](NetShared::ConnTable& conns) { return conns.at(1).conn; });
    ASSERT_TRUE(conn.has_value());
    conn->close(0, "bye");
  }
  ASSERT_TRUE(eventually([&] { return a->conn_count() == 0 && b->conn_count() == 0; }));
  auto bp2 = b_presence.wait_for(2);
  ASSERT_EQ(bp2.size(), 2u);
  EXPECT_EQ(bp2[1]["payload"]["kind"], "disconnected");
  EXPECT_EQ(bp2[1]["payload"]["seq"], 1);
  auto ap2 = a_presence.wait_for(2);
  ASSERT_EQ(ap2.size(), 2u);
  EXPECT_EQ(ap2[1]["payload"]["seq"], 1);
  EXPECT_EQ(ap2[1]["payload"]["kind"], "disconnected");
  EXPECT_EQ(ap2[1]["payload"]["conn_id"], 1);
  // The opened stream of the closed connection stays listed and subscribable.
  EXPECT_EQ(a->list_streams().size(), 1u);
  // A closed connection refuses new streams, but its old ones can still be subscribed to.
  FrameSink after;
  EXPECT_TRUE(a->subscribe_stream(*stream, after.writer, 0).ok());
  EXPECT_FALSE(a->open_stream(1).ok());
}

// A dial that gets no answer must end at the host's own bound, with an ordinary error and no
// connection left in the count.
TEST(NetHost, OperationBoundAgainstASilentPeer) {
  EXPECT_EQ(op_bound_message(10000ms),
            "broker QUIC op exceeded the 10s bound (peer unresponsive) \u2014 failing as an ordinary "
            "per-peer error");
  // Whole seconds print without a fraction, other times above a second with one, and times below a
  // second in milliseconds.
  EXPECT_EQ(duration_text(1500ms), "1.5s");
  EXPECT_EQ(duration_text(250ms), "250ms");

  // A UDP socket that never answers stands in for an unresponsive peer.
  asio::io_context io;
  // Port 0 lets the system pick a free port. The socket stays bound so that packets to it vanish
  // quietly instead of drawing a port-unreachable reply.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto host = start_host(300ms);
  ASSERT_TRUE(host);
  quic::EndpointAddr peer;
  peer.id = proto::generate_signing_key().public_key.bytes;
  peer.add(silent.local_endpoint());
  auto started = std::chrono::steady_clock::now();
  auto dialed = host->dial(peer);
  ASSERT_FALSE(dialed.ok());
  EXPECT_EQ(dialed.error().kind, base::ErrorKind::Other);
  EXPECT_EQ(dialed.error().message,
            "broker QUIC op exceeded the 300ms bound (peer unresponsive) \u2014 failing as an ordinary "
            "per-peer error");
  // Nine seconds is generous for a 300ms bound yet below the ten second default, so a host that
  // ignored its configured bound would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
  EXPECT_EQ(host->conn_count(), 0u);
}

// A send dropped part-way has already put some bytes in the pipe, so a later send would follow a
// broken message. The stream therefore refuses it, and says so in a different text from a pipe
// that failed by itself.
TEST(NetHost, SendCutOffPartWayLeavesTheStreamUnusable) {
  auto rt = base::Runtime::start("nethost-test", 2);
  ASSERT_TRUE(rt.ok());
  auto shared = std::make_shared<NetShared>((*rt)->executor());
  // A pipe of 8 bytes whose reader never reads: a 100-byte write stalls after 8.
  auto [a, b] = base::duplex_pipe(shared->ex, 8);
  auto record = std::make_shared<StreamRecord>(shared->ex, "x", std::make_shared<RingCell>(1, 16), 1,
                                               SendHalf{std::move(a.writer)}, true);
  // The 50ms bound drops the write while it waits for room. The reader end b must live until then,
  // or the write would fail with a broken pipe instead of stalling.
  auto cut =
      (*rt)->block_on(with_op_timeout<void>(50ms, send_on_stream(record, 1, base::Bytes(100, 1), false)));
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().message.find("exceeded the 50ms bound"), std::string::npos);
  // Five seconds is far more than a refusal takes, so the error comes from the stream's state and
  // not from the bound.
  auto later =
      (*rt)->block_on(with_op_timeout<void>(5s, send_on_stream(record, 1, base::Bytes(1, 2), false)));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message, "stream 1 cannot send: an earlier send on it was abandoned part-way");

  // A write that fails on its own (reader gone) reports the pipe's error, now and later.
  auto [c, d] = base::duplex_pipe(shared->ex, 8);
  auto other = std::make_shared<StreamRecord>(shared->ex, "x", std::make_shared<RingCell>(2, 16), 1,
                                              SendHalf{std::move(c.writer)}, true);
  // Assigning an empty reader lets go of the real one, so the write fails at once although its 3
  // bytes would fit in the 8.
  d.reader = base::PipeReader();
  auto first = (*rt)->block_on(with_op_timeout<void>(5s, send_on_stream(other, 2, base::Bytes(3, 1), false)));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message, "broken pipe");
  auto second =
      (*rt)->block_on(with_op_timeout<void>(5s, send_on_stream(other, 2, base::Bytes(3, 1), false)));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "broken pipe");
  (void)b;
}

// Operation ids belong to one host, and dials and opens are kept apart: a knows dial 5, but
// neither b's dials nor a's opens do. Recording an id again replaces its result, so dial 5 gives
// 2.
TEST(NetHost, OpMapsAndIdCountersOfTwoHosts) {
  auto a = start_host();
  auto b = start_host();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->conn_for_dial_op(5).has_value());
  a->record_dial_op(5, 1);
  a->record_dial_op(5, 2);
  EXPECT_EQ(a->conn_for_dial_op(5), 2u);
  EXPECT_FALSE(b->conn_for_dial_op(5).has_value());
  a->record_open_op(6, 3);
  EXPECT_EQ(a->stream_for_open_op(6), 3u);
  EXPECT_FALSE(a->stream_for_open_op(5).has_value());
  // Both hosts hand out 1, so the counter belongs to the host and not to the process.
  EXPECT_EQ(a->dial_loopback().conn_id, 1u);
  EXPECT_EQ(b->dial_loopback().conn_id, 1u);
}

}  // namespace
}  // namespace orv::nethost
