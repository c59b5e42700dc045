/*
 * Runs a BrainClient against a scripted broker over a real local socket and checks what the brain
 * makes of the frames it reads. Each test builds a FakeBroker, whose constructor completes the
 * connection, and then writes events that wait in the socket until next_event or a request reads
 * them. The cursor tests settle which sequence numbers are delivered, skipped as repeats or
 * refused as gaps. The request tests settle which frame ends a waiting call. Since frames are read
 * in the order they were written, the order of the broker calls is part of each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/base64.hpp"
#include "ipc/brain.hpp"
#include "ipc/codec.hpp"
#include "ipc/transport.hpp"
#include "support/eventually.hpp"

namespace orv::ipc {
namespace {

using namespace std::chrono_literals;

// The counter separates names within this process, the pid those of processes running at the same
// time.
std::string fresh_name() {
  static std::atomic<int> counter{0};
  return "orv-brain-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// A scripted broker: accepts one brain, checks its hello, then writes what the test says.
struct FakeBroker {
  // Listening comes before connecting, so the brain finds the name bound. The hello is served on
  // this same thread after `connect` has returned, which works because `connect` does not wait for
  // the broker's side of it.
  FakeBroker() {
    name = fresh_name();
    auto bound = transport::listen(name);
    EXPECT_TRUE(bound.ok());
    listener = std::move(bound).value();
    std::thread accept_thread([this] {
      auto stream = listener.accept();
      if (stream.ok()) peer = std::move(stream).value();
    });
    auto connected = BrainClient::connect(name, 1);
    EXPECT_TRUE(connected.ok());
    brain.emplace(std::move(connected).value());
    // Both ends get a read timeout, so a frame that never comes fails the test instead of hanging
    // it.
    EXPECT_TRUE(brain->set_read_timeout(testsupport::PEER_DEADLINE).ok());
    // The accept thread writes `peer`; the join must come before its first use here.
    accept_thread.join();
    EXPECT_TRUE(peer.set_receive_timeout(testsupport::PEER_DEADLINE).ok());
    EXPECT_TRUE(serve_hello(peer, Role::Brain).ok());
  }

  // A failed ASSERT returns from this helper only, and the calling test goes on.
  void send(std::string kind, base::Json payload) {
    ASSERT_TRUE(write_frame(peer, make_envelope(std::move(kind), std::move(payload))).ok());
  }
  void data(std::uint64_t stream, std::uint64_t seq, std::string_view bytes) {
    send("net-stream-data",
         base::Json{
             {"stream_id", stream}, {"seq", seq}, {"data_b64", base::b64_encode(base::as_bytes(bytes))}});
  }
  void output(std::uint64_t session, std::uint64_t seq, std::string_view bytes) {
    send("output",
         base::Json{
             {"session_id", session}, {"seq", seq}, {"data_b64", base::b64_encode(base::as_bytes(bytes))}});
  }
  void presence(std::uint64_t seq) {
    send("net-presence-event",
         base::Json{{"seq", seq}, {"kind", "connected"}, {"conn_id", 1}, {"remote_id_hex", "ab"}});
  }
  // A frame of the test's own text.
  void raw(std::string_view body) {
    // The header is the body length in four bytes, highest first. Only the last one is filled, so
    // a body of 100 bytes gets 0, 0, 0, 100 and one of 256 or more would not fit; the check below
    // stops it before anything is written.
    base::Bytes frame{0, 0, 0, static_cast<std::uint8_t>(body.size())};
    ASSERT_LT(body.size(), 256u);
    frame.insert(frame.end(), body.begin(), body.end());
    ASSERT_TRUE(write_encoded_frame(peer, frame).ok());
  }
  // Returns the next command the brain wrote. A failed read is recorded and gives an empty
  // envelope, so the caller's comparison fails without touching a missing value.
  Envelope command() {
    auto envelope = read_frame(peer);
    EXPECT_TRUE(envelope.ok());
    return envelope.ok() ? *envelope : Envelope{};
  }

  std::string name;
  platform::LocalListener listener;
  platform::LocalStream peer;
  std::optional<BrainClient> brain;
};

TEST(BrainCursors, StreamSubscribedFromFive) {
  FakeBroker broker;
  auto& brain = *broker.brain;
  EXPECT_FALSE(brain.stream_cursor(9).has_value());
  // The cursor is set by the call itself, before the broker has read the command or sent any data.
  ASSERT_TRUE(brain.net_stream_subscribe(9, 5).ok());
  EXPECT_EQ(brain.stream_cursor(9), 5u);
  EXPECT_EQ(broker.command().kind, "net-stream-subscribe");
  // Against the cursor 5, seq 3 is old and skipped, and 5 is delivered and moves the cursor to 6.
  // Then 7 is a gap.
  broker.data(9, 3, "old");
  broker.data(9, 5, "five");
  broker.data(9, 7, "seven");
  broker.data(9, 6, "six");
  auto first = brain.next_event();
  ASSERT_TRUE(first.ok());
  const auto* data = first->get<BrainEvent::StreamData>();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->seq, 5u);
  EXPECT_EQ(base::as_text(data->data), "five");
  EXPECT_EQ(brain.stream_cursor(9), 6u);
  auto gap = brain.next_event();
  ASSERT_FALSE(gap.ok());
  EXPECT_EQ(gap.error().kind, base::ErrorKind::InvalidData);
  EXPECT_EQ(gap.error().message, "stream 9 gap: got seq 7 want 6");
  EXPECT_EQ(brain.stream_cursor(9), 6u);
  // The gap used up the frame with seq 7 but left the cursor at 6, so the 6 behind it is still
  // accepted.
  auto six = brain.next_event();
  ASSERT_TRUE(six.ok());
  EXPECT_EQ(six->get<BrainEvent::StreamData>()->seq, 6u);
}

TEST(BrainCursors, UnsubscribedStreamStartsAtItsFirstSeqAndEofLeavesTheCursor) {
  FakeBroker broker;
  auto& brain = *broker.brain;
  // With no subscription to set a cursor, the first seq seen is taken as the start: 17 is
  // delivered and 18 is wanted next.
  broker.data(4, 17, "x");
  broker.data(4, 17, "x");
  broker.data(4, 18, "y");
  broker.send("net-stream-eof", base::Json{{"stream_id", 4}, {"next_seq", 20}});
  auto first = brain.next_event();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->get<BrainEvent::StreamData>()->seq, 17u);
  // The repeat is skipped inside the call that returns the next one.
  auto second = brain.next_event();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->get<BrainEvent::StreamData>()->seq, 18u);
  auto eof = brain.next_event();
  ASSERT_TRUE(eof.ok());
  ASSERT_NE(eof->get<NetStreamEof>(), nullptr);
  EXPECT_EQ(eof->get<NetStreamEof>()->next_seq, 20u);
  // The cursor stays one past the last data, 18 + 1, although the eof named 20; the eof is
  // delivered and not judged as a gap.
  EXPECT_EQ(brain.stream_cursor(4), 19u);
}

TEST(BrainCursors, EachSessionHasItsOwnOutputCursor) {
  FakeBroker broker;
  auto& brain = *broker.brain;
  // Session output has to start at 0, unlike an unsubscribed stream, so a first seq of 5 is
  // already a gap.
  broker.output(1, 5, "early");
  auto gap = brain.next_event();
  ASSERT_FALSE(gap.ok());
  EXPECT_EQ(gap.error().kind, base::ErrorKind::InvalidData);
  EXPECT_EQ(gap.error().message, "output gap: got seq 5 want 0");
  for (std::uint64_t seq = 0; seq < 3; ++seq) {
    broker.output(1, seq, "z");
    auto event = brain.next_event();
    ASSERT_TRUE(event.ok());
    EXPECT_EQ(event->get<BrainEvent::Output>()->seq, seq);
  }
  // A second session on the same connection starts at its own 0, whatever the first has reached.
  broker.output(2, 0, "first of two");
  auto first = brain.next_event();
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_NE(first->get<BrainEvent::Output>(), nullptr);
  EXPECT_EQ(first->get<BrainEvent::Output>()->session_id, 2u);
  EXPECT_EQ(first->get<BrainEvent::Output>()->seq, 0u);
  // Duplicates and gaps are judged per session.
  broker.output(1, 1, "dup");
  broker.output(2, 0, "dup");
  broker.output(1, 3, "z");
  auto next = brain.next_event();
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(next->get<BrainEvent::Output>()->session_id, 1u);
  EXPECT_EQ(next->get<BrainEvent::Output>()->seq, 3u);
  // Session 1 now wants 4. A cursor shared by both sessions would let this event through, while
  // session 2's own cursor still wants 1.
  broker.output(2, 4, "far");
  auto second_gap = brain.next_event();
  ASSERT_FALSE(second_gap.ok());
  EXPECT_EQ(second_gap.error().message, "output gap: got seq 4 want 1");
}

TEST(BrainCursors, BadBase64MovesPastTheEvent) {
  FakeBroker broker;
  auto& brain = *broker.brain;
  // "QQ" lacks its padding and is refused, yet it counts as seq 0. The well-formed frame with the
  // same seq is then skipped as a repeat, and the next event returned is seq 1.
  broker.send("output", base::Json{{"session_id", 1}, {"seq", 0}, {"data_b64", "QQ"}});
  broker.send("output", base::Json{{"session_id", 1}, {"seq", 0}, {"data_b64", "QQ=="}});
  broker.output(1, 1, "ok");
  auto bad = brain.next_event();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, base::ErrorKind::InvalidData);
  auto next = brain.next_event();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->get<BrainEvent::Output>()->seq, 1u);
}

// An event written another way than the broker writes it (an escaped slash in its base64 text,
// a space) means the same to the brain.
TEST(BrainCursors, ChunkEventsWrittenAnotherWayReadTheSame) {
  FakeBroker broker;
  auto& brain = *broker.brain;
  // The raw string literal puts the backslash itself on the wire; in JSON `\/` stands for a plain
  // slash, so the data must equal that of "Pz/A".
  broker.raw(
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":0,"data_b64":"Pz\/A"}})");
  broker.raw(
      R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id": 2,"seq":7,"data_b64":"QQ=="}})");
  // Seq 1 is accepted only if the escaped frame before it moved the session's cursor on from 0.
  broker.output(1, 1, "ok");
  auto first = brain.next_event();
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_NE(first->get<BrainEvent::Output>(), nullptr);
  EXPECT_EQ(first->get<BrainEvent::Output>()->data, *base::b64_decode("Pz/A"));
  auto second = brain.next_event();
  ASSERT_TRUE(second.ok()) << second.error().message;
  ASSERT_NE(second->get<BrainEvent::StreamData>(), nullptr);
  EXPECT_EQ(second->get<BrainEvent::StreamData>()->seq, 7u);
  EXPECT_EQ(brain.stream_cursor(2), 8u);
  auto third = brain.next_event();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->get<BrainEvent::Output>()->seq, 1u);
}

TEST(BrainCursors, PresenceFeed) {
  FakeBroker broker;
  auto& brain = *broker.brain;
  // The feed starts at whatever seq comes first, so 10 is delivered and 11 is wanted. The second
  // 10 is skipped in the same call that reports 12 as a gap.
  broker.presence(10);
  broker.presence(10);
  broker.presence(12);
  auto first = brain.next_event();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->get<NetPresenceEvent>()->seq, 10u);
  auto gap = brain.next_event();
  ASSERT_FALSE(gap.ok());
  EXPECT_EQ(gap.error().message, "presence gap: got seq 12 want 11");
}

TEST(BrainEvents, UndecodedKindsComeBackWhole) {
  FakeBroker broker;
  auto& brain = *broker.brain;
  broker.send("brain-restarted", base::Json{{"honored", false}, {"extra", 1}});
  auto event = brain.next_event();
  ASSERT_TRUE(event.ok());
  const auto* other = event->get<BrainEvent::Other>();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->envelope.kind, "brain-restarted");
  EXPECT_EQ(other->envelope.payload, (base::Json{{"honored", false}, {"extra", 1}}));
  // "spawned" is a kind the brain decodes, so a missing field is an error here and the event does
  // not come back as Other.
  broker.send("spawned", base::Json{{"pid", 1}});
  auto bad = brain.next_event();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, base::ErrorKind::InvalidData);
  EXPECT_EQ(bad.error().message, "missing field `session_id`");
}

TEST(BrainRequests, SendWithAnOpIdWaitsForItsOwnReply) {
  FakeBroker broker;
  auto& brain = *broker.brain;
  // The subscribe command has to be read off before the script starts, or the script would take it
  // for the send.
  ASSERT_TRUE(brain.net_stream_subscribe(3, 0).ok());
  (void)broker.command();
  // The send blocks until its reply comes, so the broker's part needs a thread of its own.
  std::thread script([&] {
    auto command = broker.command();
    EXPECT_EQ(command.kind, "net-stream-send");
    EXPECT_EQ(command.payload["data_b64"], "");
    EXPECT_EQ(command.payload["finish"], true);
    broker.data(3, 0, "seen while waiting");
    // This reply belongs to op 6 and must be passed over; taking it for the answer to op 7 would
    // show up as `applied_now` true.
    broker.send("net-sent", base::Json{{"stream_id", 3}, {"op_id", 6}, {"applied_now", true}});
    broker.send("net-sent", base::Json{{"stream_id", 3}, {"op_id", 7}, {"applied_now", false}});
  });
  auto sent = brain.net_stream_send(3, {}, 7, true);
  // Joined before the first ASSERT, since returning from the test with a joinable thread would end
  // the process.
  script.join();
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  ASSERT_TRUE(sent->has_value());
  EXPECT_EQ((*sent)->op_id, 7u);
  EXPECT_FALSE((*sent)->applied_now);
  // The data frame read during the wait still moved the stream's cursor from 0 to 1.
  EXPECT_EQ(brain.stream_cursor(3), 1u);
}

TEST(BrainRequests, AnErrorEventEndsTheWaitingRequest) {
  FakeBroker broker;
  auto& brain = *broker.brain;
  // Without an op id the send returns at once with no result, before the broker has read the
  // command.
  auto none = brain.net_stream_send(1, base::as_bytes("x"), std::nullopt, false);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  (void)broker.command();
  // The error is about the earlier send but carries nothing that ties it to one. It is already
  // waiting when net_status starts to read, so that request ends with its message.
  broker.send("error", base::Json{{"message", "no such stream 1"}});
  auto status = brain.net_status();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind, base::ErrorKind::Other);
  EXPECT_EQ(status.error().message, "no such stream 1");
}

TEST(BrainRequests, ABrokerThatClosesEndsTheWait) {
  FakeBroker broker;
  auto& brain = *broker.brain;
  broker.peer.shutdown();
  auto status = brain.net_status();
  // Only failure is asked for, not a kind or message, so the test holds whether writing the
  // request or reading the answer is what fails.
  ASSERT_FALSE(status.ok());
}

}  // namespace
}  // namespace orv::ipc
