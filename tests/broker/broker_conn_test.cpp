#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <functional>
#include <iostream>
#include <optional>
#include <vector>

#include "broker_fixture.hpp"

namespace orv::broker::testing {
namespace {

struct RefusedHelloCase {
  const char* name;
  std::function<base::Status(platform::LocalStream&)> first;  // the client's first frame
  // Whether a command follows it; the broker may have closed the connection already, so its
  // write may fail.
  bool then_command;
  std::optional<base::ErrorKind> read_error;  // the kind the client's read fails with, when certain
};

// A connection whose first frame is no hello a brain may send is closed unanswered.
TEST_F(BrokerFixture, RefusedHellosCloseTheConnectionSilently) {
  const std::vector<RefusedHelloCase> cases = {
      {"a command before the hello",
       [](platform::LocalStream& stream) {
         return write_frame(stream, ipc::make_envelope("spawn", spawn_payload("exit 0")));
       },
       false, base::ErrorKind::UnexpectedEnd},
      // Closed unanswered (a reset, since the command was never read).
      {"a hello as a broker",
       [](platform::LocalStream& stream) { return send_hello(stream, ipc::Role::Broker); }, true,
       std::nullopt},
      {"a hello of protocol version 0",
       [](platform::LocalStream& stream) {
         return write_frame(
             stream, ipc::make_envelope("hello", base::Json{{"protocol_version", 0}, {"role", "brain"}}));
       },
       true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = raw();
    ASSERT_TRUE(c.first(stream).ok());
    if (c.then_command) (void)write_frame(stream, ipc::make_envelope("sessions", nullptr));
    auto reply = ipc::read_frame(stream);
    ASSERT_FALSE(reply.ok());
    if (c.read_error) {
      EXPECT_EQ(reply.error().kind, *c.read_error);
    }
  }
}

TEST_F(BrokerFixture, UnknownKindsAreAnsweredAndTheLoopGoesOn) {
  auto b = brain();
  ASSERT_TRUE(b.send_request("Spawn", nullptr).ok());
  EXPECT_EQ(next_error(b), "unknown command kind Spawn");
  ASSERT_TRUE(b.send_request("hello", base::Json{{"protocol_version", 1}, {"role", "brain"}}).ok());
  EXPECT_EQ(next_error(b), "unknown command kind hello");
  ASSERT_TRUE(b.send_request("sessions", nullptr).ok());
  EXPECT_TRUE(next_of<ipc::BrainEvent::Sessions>(b).sessions.empty());
}

// An error text that quotes what the client sent is clipped, so it always fits in a frame.
TEST_F(BrokerFixture, HugeKindsAndQuotedValuesAreClippedAndStillAnswered) {
  auto b = brain(60s);
  const std::string huge((16u << 20) - 4096, 'k');
  ASSERT_TRUE(b.send_request(huge, nullptr).ok());
  EXPECT_EQ(next_error(b), "unknown command kind " + std::string(256, 'k') + "\u2026");
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\u00e9";
  ASSERT_TRUE(b.send_request(accents, nullptr).ok());
  EXPECT_EQ(next_error(b), "unknown command kind " + accents.substr(0, 512) + "\u2026");
  const std::string exact(256, 'q');
  ASSERT_TRUE(b.send_request(exact, nullptr).ok());
  EXPECT_EQ(next_error(b), "unknown command kind " + exact);
  // A decoder quotes the refused value: "invalid type: string \"kkk...\", expected u64".
  ASSERT_TRUE(b.send_request("kill", base::Json{{"session_id", huge}}).ok());
  const std::string quoted = next_error(b);
  EXPECT_EQ(quoted.rfind("bad kill payload: invalid type: string \"kkkk", 0), 0u) << quoted.substr(0, 80);
  EXPECT_LE(quoted.size(), 4096u + 3);
  EXPECT_EQ(quoted.substr(quoted.size() - 3), "\u2026");
  ASSERT_TRUE(b.send_request("sessions", nullptr).ok());
  EXPECT_TRUE(next_of<ipc::BrainEvent::Sessions>(b).sessions.empty());
}

TEST_F(BrokerFixture, BadPayloadsCarryTheDecoderMessage) {
  auto b = brain();
  ASSERT_TRUE(b.send_request("kill", nullptr).ok());
  EXPECT_EQ(next_error(b), "bad kill payload: invalid type: null, expected struct KillReq");
  ASSERT_TRUE(b.send_request("kill", base::Json::array()).ok());
  EXPECT_EQ(next_error(b), "bad kill payload: invalid length 0, expected struct KillReq with 1 element");
  ASSERT_TRUE(b.send_request("resize", base::Json{{"session_id", 1}, {"rows", 70000}, {"cols", 80}}).ok());
  EXPECT_EQ(next_error(b), "bad resize payload: invalid value: integer `70000`, expected u16");
  ASSERT_TRUE(b.send_request("spawn", base::Json{{"rows", 1}, {"cols", 1}}).ok());
  EXPECT_EQ(next_error(b), "bad spawn payload: missing field `program`");
  ASSERT_TRUE(
      b.send_request("subscribe", base::Json{{"session_id", 1}, {"from_seq", 0}, {"intent", nullptr}}).ok());
  EXPECT_EQ(next_error(b), "bad subscribe payload: invalid type: null, expected string or map");
  ASSERT_TRUE(b.send_request("unsubscribe", base::Json{{"session", 1}}).ok());
  EXPECT_EQ(next_error(b), "bad unsubscribe payload: missing field `session_id`");
}

TEST_F(BrokerFixture, UnknownSessionsAndTheLoopGoesOn) {
  auto b = brain();
  ASSERT_TRUE(b.send_request("kill", base::Json{{"session_id", 42}}).ok());
  EXPECT_EQ(next_error(b), "no such session 42");
  ASSERT_TRUE(b.send_request("resize", base::Json{{"session_id", 42}, {"rows", 10}, {"cols", 10}}).ok());
  EXPECT_EQ(next_error(b), "no such session 42");
  ASSERT_TRUE(b.send_request("subscribe", base::Json{{"session_id", 42}, {"from_seq", 0}}).ok());
  EXPECT_EQ(next_error(b), "no such session 42");
  // Unsubscribing an unknown session answers nothing (the next reply is the sessions list) and
  // writes its debug line.
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(b.send_request("unsubscribe", base::Json{{"session_id", 42}}).ok());
  ASSERT_TRUE(b.send_request("sessions", nullptr).ok());
  EXPECT_TRUE(next_of<ipc::BrainEvent::Sessions>(b).sessions.empty());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("DBG unsubscribe: no session 42\n"));
}

TEST_F(BrokerFixture, BrainRestartIsNotHonoredWithoutAFlag) {
  auto b = brain();
  ASSERT_TRUE(b.send_request("brain-restart", base::Json{{"anything", 1}}).ok());
  auto event = next_matching(b, [](const ipc::BrainEvent& e) { return e.is<ipc::BrainEvent::Other>(); });
  const auto& other = *event.get<ipc::BrainEvent::Other>();
  EXPECT_EQ(other.envelope.kind, "brain-restarted");
  EXPECT_EQ(other.envelope.payload, (base::Json{{"honored", false}}));
}

TEST_F(BrokerFixture, BrainRestartRaisesAnInstalledFlag) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(broker_->install_restart_flag(flag));
  EXPECT_FALSE(broker_->install_restart_flag(flag));
  auto b = brain();
  ASSERT_TRUE(b.send_request("brain-restart", nullptr).ok());
  auto event = next_matching(b, [](const ipc::BrainEvent& e) { return e.is<ipc::BrainEvent::Other>(); });
  EXPECT_EQ(event.get<ipc::BrainEvent::Other>()->envelope.payload, (base::Json{{"honored", true}}));
  EXPECT_TRUE(flag->load());
}

TEST_F(BrokerFixture, NetworkCommandsWithoutAHost) {
  auto b = brain();
  auto status = b.net_status();
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_FALSE(status->enabled);
  EXPECT_FALSE(status->node_id_hex.has_value());
  EXPECT_TRUE(status->addr.is_null());
  EXPECT_EQ(status->conn_count, 0u);

  auto dialed = b.net_dial(base::Json{{"id", "x"}}, 9);
  ASSERT_FALSE(dialed.ok());
  EXPECT_EQ(dialed.error().kind, base::ErrorKind::Other);
  EXPECT_EQ(dialed.error().message, "net disabled: this broker was bound without a network host");

  auto streams = b.net_streams();
  ASSERT_FALSE(streams.ok());
  EXPECT_EQ(streams.error().message, "net disabled");

  ASSERT_TRUE(b.send_request("net-dial", nullptr).ok());
  EXPECT_EQ(next_error(b), "bad net-dial payload: invalid type: null, expected struct NetDialReq");
  ASSERT_TRUE(b.send_request("net-dial-loopback", nullptr).ok());
  EXPECT_EQ(next_error(b), "net disabled: this broker was bound without a network host");
  ASSERT_TRUE(b.send_request("pair-join", base::Json{{"subnet", "s"}, {"code", "123456"}}).ok());
  EXPECT_EQ(next_error(b), "net disabled: this broker was bound without a network host");
  ASSERT_TRUE(b.send_request("net-stream-send", base::Json{{"stream_id", 1}, {"data_b64", "-"}}).ok());
  EXPECT_EQ(next_error(b).rfind("bad net-stream-send base64: ", 0), 0u);
  ASSERT_TRUE(b.send_request("net-stream-send", base::Json{{"stream_id", 1}, {"data_b64", ""}}).ok());
  EXPECT_EQ(next_error(b), "net disabled");
  auto opened = b.net_stream_open(1, std::nullopt);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message, "net disabled");
  ASSERT_TRUE(b.net_stream_subscribe(1, 0).ok());
  EXPECT_EQ(next_error(b), "net disabled");
  ASSERT_TRUE(b.send_request("net-presence-subscribe", base::Json{{"from_seq", 0}}).ok());
  EXPECT_EQ(next_error(b), "net disabled");
  // A bad payload is named before the missing host, whichever command it is.
  for (const char* kind : {"pair-join", "net-stream-open", "net-stream-send", "net-stream-subscribe",
                           "net-presence-subscribe"}) {
    ASSERT_TRUE(b.send_request(kind, nullptr).ok());
    EXPECT_EQ(next_error(b).rfind(std::string("bad ") + kind + " payload: ", 0), 0u) << kind;
  }
  // A command whose payload is not read is refused for the host alone.
  ASSERT_TRUE(b.send_request("net-streams", nullptr).ok());
  EXPECT_EQ(next_error(b), "net disabled");
}

TEST_F(BrokerFixture, MalformedFrameEndsTheConnectionWithoutAnAnswer) {
  auto stream = raw();
  ASSERT_TRUE(send_hello(stream, ipc::Role::Brain).ok());
  const std::uint8_t junk[] = {0, 0, 0, 3, 'x', 'y', 'z'};
  ASSERT_TRUE(stream.write_some(base::ByteView(junk, sizeof junk)).ok());
  auto reply = ipc::read_frame(stream);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind, base::ErrorKind::UnexpectedEnd);
}

// True once the broker closed the connection (without reading anything from it).
bool closed_by_broker(const platform::LocalStream& stream, std::chrono::milliseconds wait) {
  pollfd pfd{stream.fd(), POLLRDHUP, 0};
  return ::poll(&pfd, 1, static_cast<int>(wait.count())) == 1 && (pfd.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// A client that never sends its hello is closed at the hello bound; one that announces a large
// frame and stops part-way is closed at the frame bound, freeing what its frame pinned; a
// brain that is only quiet between commands stays connected and is served.
TEST_F(BrokerFixture, SilentClientsAreClosedAtTheHelloAndFrameBoundsButIdleBrainsStay) {
  using Clock = std::chrono::steady_clock;
  auto idle = brain(60s);
  auto no_hello = raw();
  auto part_way = raw();
  ASSERT_TRUE(send_hello(part_way, ipc::Role::Brain).ok());
  // A header for 16 MiB and the first MiB of its body, then nothing.
  const std::uint32_t length = ipc::MAX_FRAME_LEN;
  base::Bytes start{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                    static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  start.resize(4 + 1024 * 1024, ' ');
  ASSERT_TRUE(ipc::codec_detail::write_all(part_way, start).ok());
  const auto began = Clock::now();

  std::optional<Clock::duration> hello_closed, frame_closed;
  while (Clock::now() < began + 90s && !(hello_closed && frame_closed)) {
    if (!hello_closed && closed_by_broker(no_hello, 0ms)) hello_closed = Clock::now() - began;
    if (!frame_closed && closed_by_broker(part_way, 0ms)) frame_closed = Clock::now() - began;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(hello_closed.has_value()) << "a client without a hello stayed connected";
  ASSERT_TRUE(frame_closed.has_value()) << "a client stopped inside a frame stayed connected";
  EXPECT_GE(*hello_closed, ipc::HELLO_BOUND - 1s);
  EXPECT_GE(*frame_closed, ipc::FRAME_BOUND - 1s);
  // Quiet for longer than both bounds, the idle brain is still served.
  ASSERT_TRUE(idle.send_request("sessions", nullptr).ok());
  EXPECT_TRUE(next_of<ipc::BrainEvent::Sessions>(idle).sessions.empty());
  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::cout << "[bounds] no hello: closed after " << ms(*hello_closed)
            << " ms; stopped inside a frame: closed after " << ms(*frame_closed) << " ms\n";
}

}  // namespace
}  // namespace orv::broker::testing
