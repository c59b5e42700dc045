// How streams end on a network host: many streams in a row on one connection, a peer's stream
// the host never answers, streams cut short by the peer, and the notice of a host that admits
// every peer.

#include <gtest/gtest.h>

#include <chrono>

#include "base/base64.hpp"
#include "nethost/nethost.hpp"
#include "nethost/nethost_internal.hpp"
#include "support/eventually.hpp"
#include "support/host_addr.hpp"
#include "support/loopback_host_config.hpp"
#include "support/nethost_frames.hpp"
#include "support/store_temp_home.hpp"

namespace orv::nethost {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::FrameSink;

NetHostConfig config_with(std::chrono::milliseconds op_timeout, std::chrono::milliseconds reply_window,
                          net::BindMode bind = net::BindMode::loopback()) {
  NetHostConfig c = testsupport::loopback_host_config();
  c.bind = bind;
  c.op_timeout = op_timeout;
  c.reply_window = reply_window;
  return c;
}

std::shared_ptr<NetHost> start(NetHostConfig config) {
  auto host = NetHost::start(std::move(config));
  EXPECT_TRUE(host.ok()) << (host.ok() ? "" : host.error().message);
  return host.ok() ? std::move(*host) : nullptr;
}

using testsupport::addr_of;

std::size_t finished_count(const NetHost& host) {
  std::size_t n = 0;
  for (const auto& row : host.list_streams()) n += row.finished ? 1 : 0;
  return n;
}

quic::Connection conn_of(NetHost& host, std::uint64_t conn_id) {
  return internal_tables(host).conns.with(
      [&](NetShared::ConnTable& conns) { return *conns.at(conn_id).conn; });
}

// A peer may open far more streams over one connection than its initial stream credit, one
// after the other, and every one of them closes at both ends: the accepting host ends its side
// of each stream it never answered.
TEST(NetHostStreams, FiveThousandSequentialStreamsOnOneConnection) {
  auto a = start(config_with(3000ms, 10000ms));
  auto b = start(config_with(3000ms, 0ms));
  ASSERT_TRUE(a && b);
  auto dialed = a->dial(addr_of(*b));
  ASSERT_TRUE(dialed.ok()) << dialed.error().message;
  constexpr int ROUNDS = 5000;
  for (int i = 0; i < ROUNDS; ++i) {
    auto stream = a->open_stream(dialed->conn_id);
    ASSERT_TRUE(stream.ok()) << "open " << i << ": " << stream.error().message;
    auto sent = a->send(*stream, base::to_bytes("round " + std::to_string(i)), true);
    ASSERT_TRUE(sent.ok()) << "send " << i << ": " << sent.error().message;
  }
  EXPECT_TRUE(eventually([&] { return finished_count(*b) == ROUNDS; })) << finished_count(*b);
  // Each of A's streams saw B's end of it.
  EXPECT_TRUE(eventually([&] { return finished_count(*a) == ROUNDS; })) << finished_count(*a);
  EXPECT_EQ(a->conn_count(), 1u);
}

// Streams the accepting host keeps open (its reply window is long) do not use up the peer's
// stream credit: the credit grows as the host takes the peer's streams.
TEST(NetHostStreams, StreamsHeldOpenDoNotUseUpThePeersCredit) {
  auto a = start(config_with(3000ms, 10000ms));
  auto b = start(config_with(3000ms, 600000ms));
  ASSERT_TRUE(a && b);
  auto dialed = a->dial(addr_of(*b));
  ASSERT_TRUE(dialed.ok()) << dialed.error().message;
  constexpr int ROUNDS = 1500;
  for (int i = 0; i < ROUNDS; ++i) {
    auto stream = a->open_stream(dialed->conn_id);
    ASSERT_TRUE(stream.ok()) << "open " << i << ": " << stream.error().message;
    ASSERT_TRUE(a->send(*stream, base::to_bytes("held"), true).ok()) << "send " << i;
  }
  EXPECT_TRUE(eventually([&] { return finished_count(*b) == ROUNDS; })) << finished_count(*b);
  EXPECT_EQ(finished_count(*a), 0u);
}

// Within the reply window the accepting host may still answer a stream whose peer has ended its
// side; the window only ends streams nobody answered.
TEST(NetHostStreams, AnsweredWithinTheReplyWindowAndEndedAfterIt) {
  auto a = start(config_with(10000ms, 10000ms));
  auto b = start(config_with(10000ms, 300ms));
  ASSERT_TRUE(a && b);
  auto dialed = a->dial(addr_of(*b));
  ASSERT_TRUE(dialed.ok()) << dialed.error().message;

  auto asked = a->open_stream(dialed->conn_id);
  ASSERT_TRUE(asked.ok());
  FrameSink answers;
  ASSERT_TRUE(a->subscribe_stream(*asked, answers.writer, 0).ok());
  ASSERT_TRUE(a->send(*asked, base::to_bytes("ping"), true).ok());
  ASSERT_TRUE(eventually([&] { return finished_count(*b) == 1; }));
  const std::uint64_t at_b = b->list_streams().at(0).stream_id;
  ASSERT_TRUE(b->send(at_b, base::to_bytes("pong"), true).ok());
  auto frames = answers.wait_for_kind("net-stream-eof", 30s);
  ASSERT_EQ(frames.size(), 2u);
  auto data = base::b64_decode(frames[0]["payload"]["data_b64"].get<std::string>());
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(std::string(data->begin(), data->end()), "pong");

  // Unanswered: B's side ends by itself once the window has passed.
  auto unanswered = a->open_stream(dialed->conn_id);
  ASSERT_TRUE(unanswered.ok());
  FrameSink silence;
  ASSERT_TRUE(a->subscribe_stream(*unanswered, silence.writer, 0).ok());
  ASSERT_TRUE(a->send(*unanswered, base::to_bytes("anyone?"), true).ok());
  auto ended = silence.wait_for_kind("net-stream-eof", 30s);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["payload"]["next_seq"], 0);
  EXPECT_EQ(finished_count(*a), 2u);
}

// A stream cut short (its connection closed by the peer, with any code, before the stream's
// end arrived, or reset) still ends for its subscriber, told first that it was cut and why
// ("net-stream-cut"), is not listed as finished, and one
// diagnostic line names it. A stream whose end arrived before the connection closed is finished
// whatever the close's code, and no line is written.
TEST(NetHostStreams, StreamCutShortIsNotFinished) {
  enum class Cut { CloseConnection, ResetStream };
  struct Case {
    Cut cut;
    std::uint64_t code;
    bool ended_first;   // the peer finished the stream before the cut
    std::string error;  // the line's error, or empty when no line is written
  };
  for (const Case& c : {Case{Cut::CloseConnection, 7, false, "closed by peer: 7 (gone)"},
                        Case{Cut::ResetStream, 5, false, "stream reset by peer (code 5)"},
                        Case{Cut::CloseConnection, 0, false, "closed by peer: 0"},
                        Case{Cut::CloseConnection, 0, true, ""}, Case{Cut::CloseConnection, 7, true, ""}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.cut)) + " code " + std::to_string(c.code) +
                 (c.ended_first ? " after the end" : ""));
    auto a = start(config_with(10000ms, 10000ms));
    auto b = start(config_with(10000ms, 10000ms));
    ASSERT_TRUE(a && b);
    auto dialed = a->dial(addr_of(*b));
    ASSERT_TRUE(dialed.ok()) << dialed.error().message;
    auto stream = a->open_stream(dialed->conn_id);
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE(a->send(*stream, base::to_bytes("part of it"), c.ended_first).ok());
    ASSERT_TRUE(eventually([&] {
      const auto rows = b->list_streams();
      return !rows.empty() && rows[0].next_seq == 1 && (!c.ended_first || rows[0].finished);
    }));
    const std::uint64_t at_b = b->list_streams()[0].stream_id;
    FrameSink sub;
    ASSERT_TRUE(b->subscribe_stream(at_b, sub.writer, 0).ok());

    ::testing::internal::CaptureStderr();
    if (c.cut == Cut::CloseConnection) {
      conn_of(*a, dialed->conn_id).close(c.code, c.code == 0 ? "" : "gone");
    } else {
      auto record = internal_tables(*a).find_stream(*stream);
      ASSERT_TRUE(record);
      std::get<quic::SendStream>(record->send.half).reset(c.code);
    }
    // The host writes its line before it ends the stream, so it is there once the end is.
    auto frames = sub.wait_for_kind("net-stream-eof", 30s);
    const std::string err = ::testing::internal::GetCapturedStderr();

    // A stream cut short says so before its end, with the cause; a whole one ends plainly.
    const bool cut = !c.error.empty();
    ASSERT_EQ(frames.size(), cut ? 3u : 2u);
    if (cut) {
      EXPECT_EQ(frames[1]["kind"], "net-stream-cut");
      EXPECT_EQ(frames[1]["payload"].dump(),
                R"({"stream_id":)" + std::to_string(at_b) + R"(,"next_seq":1,"cause":")" + c.error + R"("})");
    }
    EXPECT_EQ(frames.back()["kind"], "net-stream-eof");
    EXPECT_EQ(frames.back()["payload"].dump(),
              R"({"stream_id":)" + std::to_string(at_b) + R"(,"next_seq":1})");
    auto rows = b->list_streams();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].finished, c.error.empty());
    EXPECT_EQ(rows[0].next_seq, 1u);
    // The closing side's own half of the stream, which B never answered, is cut short there.
    const std::string head =
        "NET_STREAM_READ_FAIL: network stream " + std::to_string(at_b) + " from peer " + a->node_id_hex();
    if (c.error.empty()) {
      EXPECT_EQ(err.find(head), std::string::npos) << err;
      continue;
    }
    const std::string line = head + " ended by an error: " + c.error + "\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line), err.rfind(line)) << err;
  }
}

// A host others can reach that admits any peer says so once at start; a loopback host or one
// with a membership source says nothing.
TEST(NetHostStreams, OpenAdmissionNoticeAtStart) {
  testsupport::TempHome home;
  const std::string notice = "without a membership source: every peer that connects is accepted";
  struct Case {
    net::BindMode bind;
    bool membership;
    bool expected;
  };
  for (const Case& c :
       {Case{net::BindMode::default_sockets(), false, true}, Case{net::BindMode::loopback(), false, false},
        Case{net::BindMode::default_sockets(), true, false}}) {
    SCOPED_TRACE(static_cast<int>(c.bind.tag) * 10 + (c.membership ? 1 : 0));
    auto config = config_with(10000ms, 10000ms, c.bind);
    if (c.membership)
      config.membership =
          std::make_shared<net::mesh::MembershipSource>([] { return std::vector<net::mesh::SubnetKey>{}; });
    ::testing::internal::CaptureStderr();
    auto host = start(std::move(config));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(host);
    const auto at = err.find(notice);
    EXPECT_EQ(at != std::string::npos, c.expected) << err;
    if (c.expected) {
      EXPECT_EQ(at, err.rfind(notice)) << err;
      EXPECT_EQ(err.find("OPEN_ADMISSION: network host bound to 0.0.0.0:"), 0u) << err;
    }
  }
}

}  // namespace
}  // namespace orv::nethost
