#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker/dispatch.hpp"
#include "broker/fanout.hpp"
#include "broker/session_lock.hpp"
#include "ipc/codec.hpp"
#include "ipc/msg.hpp"
#include "support/eventually.hpp"
#include "support/socket_pair.hpp"

namespace orv::broker {
namespace {

using namespace std::chrono_literals;

struct Conn {
  ipc::ConnWriterHandle writer;
  platform::LocalStream peer;
};

Conn conn(std::chrono::milliseconds bound = ipc::ConnWriter::DEFAULT_WRITE_BOUND) {
  auto [near, far] = testsupport::socket_pair();
  platform::LocalStream peer{std::move(far)};
  EXPECT_TRUE(peer.set_receive_timeout(testsupport::PEER_DEADLINE).ok());
  return {ipc::make_conn_writer(platform::LocalStream(std::move(near)), bound), std::move(peer)};
}

base::Bytes chunk(char c) { return base::Bytes(1, static_cast<std::uint8_t>(c)); }

// Pushes `bytes` until the controller's queue refuses it, at most `pushes` times. A push that
// leaves `last_ok` as it was found the queue full; the feed may still be taking chunks out until
// its writer has no room left, so the queue counts as full when it still is a little later.
// Every refusal comes while the last accepted chunk is recent: the chunk is lost for the
// controller, nothing more.
bool fill_controller_queue(Session& session, const base::Bytes& bytes, std::size_t pushes)
    REQUIRES(session.capability()) {
  auto refused = [&]() REQUIRES(session.capability()) {
    const auto marker = std::chrono::steady_clock::now();
    session.controller->last_ok = marker;
    EXPECT_FALSE(push_output(session, bytes).has_value());
    return session.controller->last_ok == marker;
  };
  for (std::size_t i = 0; i < pushes; ++i) {
    if (!refused()) continue;
    std::this_thread::sleep_for(20ms);
    if (refused()) return true;
  }
  return false;
}

base::Bytes exit_frame(std::uint64_t session_id, std::int32_t code) {
  return encode_envelope_frame(reply_envelope("exit", ipc::ExitEvent{session_id, code})).value();
}

// Every frame a peer receives up to `marker` ("brain-restarted", sent by the test through the
// writer once it has seen what it waited for), the marker left out: whatever a feed still held
// when the marker was sent shows up before it.
std::vector<ipc::Envelope> frames_until_marker(Conn& c, std::string_view last_kind) {
  std::vector<ipc::Envelope> frames;
  bool marked = false;
  for (int i = 0; i < 1000000; ++i) {
    auto envelope = ipc::read_frame(c.peer);
    if (!envelope.ok()) {
      ADD_FAILURE() << "read failed: " << envelope.error().message;
      break;
    }
    if (envelope->kind == "brain-restarted") break;
    frames.push_back(std::move(envelope).value());
    if (!marked && frames.back().kind == last_kind) {
      marked = true;
      EXPECT_TRUE(c.writer->send(ipc::make_envelope("brain-restarted", nullptr)));
    }
  }
  return frames;
}

// What came after the first frame of `kind`, by kind.
std::vector<std::string> kinds_after(const std::vector<ipc::Envelope>& frames, std::string_view kind) {
  std::vector<std::string> after;
  bool seen = false;
  for (const auto& frame : frames) {
    if (seen) after.push_back(frame.kind);
    seen = seen || frame.kind == kind;
  }
  return after;
}

std::size_t outputs_before(const std::vector<ipc::Envelope>& frames, std::string_view kind) {
  std::size_t n = 0;
  for (const auto& frame : frames) {
    if (frame.kind == kind) break;
    if (frame.kind == "output") ++n;
  }
  return n;
}

TEST(Fanout, RingKeepsTheNewestChunks) {
  Session session(1, 4, "", 24, 80);
  SessionLock lock(session);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(push_output(session, chunk('a')).has_value());
  ASSERT_EQ(session.ring->size(), 4u);
  EXPECT_EQ(session.ring->entries().front().first, 6u);
  EXPECT_EQ(session.next_seq, 10u);
}

// The ring and the controller's queue share one copy of a chunk, and the viewers and the
// controller share one frame of it, so a backlog costs no second copy of the output.
TEST(Fanout, QueuesReferToTheRingsChunks) {
  Session session(2, 16, "", 24, 80);
  auto c = conn();
  auto [controller_tx, controller_rx] = base::make_bounded_queue<ControllerOutput>(CONTROLLER_QUEUE_CAPACITY);
  auto [viewer_tx, viewer_rx] = base::make_bounded_queue<ipc::SharedFrame>(VIEWER_QUEUE_CAPACITY);
  {
    SessionLock lock(session);
    // Slots without feeds: the test drains the queues itself.
    session.controller = ControllerSlot{std::move(controller_tx), std::nullopt,
                                        std::chrono::steady_clock::now(), c.writer, std::nullopt};
    EXPECT_FALSE(push_output(session, chunk('a')).has_value());
    session.viewers.emplace(0, ViewerSlot{std::move(viewer_tx), c.writer, std::nullopt});
    EXPECT_FALSE(push_output(session, chunk('b')).has_value());
  }
  auto alone = controller_rx.receive();
  ASSERT_TRUE(alone.has_value());
  const auto& first = *alone;
  EXPECT_EQ(first.seq, 0u);
  EXPECT_EQ(first.chunk, session.ring->entries().front().second);
  EXPECT_EQ(first.shared.lock(), nullptr);  // nobody else to share a frame with

  auto watched = controller_rx.receive();
  auto frame = viewer_rx.receive();
  ASSERT_TRUE(watched.has_value());
  ASSERT_TRUE(frame.has_value());
  const auto& second = *watched;
  EXPECT_EQ(second.chunk, session.ring->entries().back().second);
  EXPECT_EQ(second.shared.lock(), *frame);
  auto envelope = ipc::decode_envelope(base::ByteView((*frame)->bytes()).subspan(4));
  ASSERT_TRUE(envelope.ok());
  EXPECT_EQ(envelope->payload["seq"], 1u);
  EXPECT_EQ(envelope->payload["data_b64"], "Yg==");
  frame.reset();
  EXPECT_EQ(second.shared.lock(), nullptr);  // the controller's queue does not keep it alive
}

// A controller's queue keeps what it holds after the ring has let it go: every chunk still
// arrives, in order, with its own bytes.
TEST(Fanout, ControllerQueueKeepsChunksTheRingLetGo) {
  Session session(2, 2, "", 24, 80);
  auto c = conn();
  auto [tx, rx] = base::make_bounded_queue<ControllerOutput>(CONTROLLER_QUEUE_CAPACITY);
  {
    SessionLock lock(session);
    session.controller =
        ControllerSlot{std::move(tx), std::nullopt, std::chrono::steady_clock::now(), c.writer, std::nullopt};
    for (char ch : {'a', 'b', 'c', 'd'}) EXPECT_FALSE(push_output(session, chunk(ch)).has_value());
    ASSERT_EQ(session.ring->entries().front().first, 2u);  // 'a' and 'b' left the ring
  }
  for (std::uint64_t seq = 0; seq < 4; ++seq) {
    auto out = rx.receive();
    ASSERT_TRUE(out.has_value()) << seq;
    EXPECT_EQ(out->seq, seq);
    ASSERT_NE(out->chunk, nullptr) << seq;
    EXPECT_EQ(*out->chunk, chunk(static_cast<char>('a' + seq))) << seq;
  }
}

// A controller that pauses inside the stall bound loses nothing its queue holds: the ring lets go
// of many chunks meanwhile, and every one of them still reaches the controller, in order, once
// its brain reads again.
TEST(Fanout, APausedControllerGetsEveryChunkItsQueueHeldAfterTheRingLetItGo) {
  constexpr std::uint64_t CHUNKS = 3000;  // well within the queue, far beyond the ring
  Session session(4, 16, "", 24, 80);
  auto c = conn(60s);
  const base::Bytes line(1000, 'q');
  {
    SessionLock lock(session);
    attach_subscriber(session, c.writer, std::nullopt, 0);
    for (std::uint64_t i = 0; i < CHUNKS; ++i) EXPECT_FALSE(push_output(session, line).has_value());
    ASSERT_TRUE(session.controller.has_value());
  }
  std::uint64_t next = 0;
  std::uint64_t lost = 0;
  while (next < CHUNKS) {
    auto envelope = ipc::read_frame(c.peer);
    ASSERT_TRUE(envelope.ok()) << envelope.error().message << " after seq " << next;
    ASSERT_EQ(envelope->kind, "output");
    const auto seq = envelope->payload["seq"].get<std::uint64_t>();
    ASSERT_GE(seq, next);
    lost += seq - next;
    next = seq + 1;
  }
  EXPECT_EQ(lost, 0u) << "chunks lost for good of " << CHUNKS;
}

// What the controller's queue holds when its session ends still reaches it: the queue keeps its
// chunks alive after the session is gone.
TEST(Fanout, QueuedOutputOutlivesItsSession) {
  auto session = std::make_shared<Session>(3, 4, "", 24, 80);
  auto c = conn();
  auto [tx, rx] = base::make_bounded_queue<ControllerOutput>(CONTROLLER_QUEUE_CAPACITY);
  {
    SessionLock lock(*session);
    session->controller =
        ControllerSlot{std::move(tx), std::nullopt, std::chrono::steady_clock::now(), c.writer, std::nullopt};
    for (char ch : {'a', 'b', 'c'}) EXPECT_FALSE(push_output(*session, chunk(ch)).has_value());
  }
  session.reset();
  for (std::uint64_t seq : {0u, 1u, 2u}) {
    auto msg = rx.receive();
    ASSERT_TRUE(msg.has_value()) << seq;
    const auto& bytes = msg->chunk;
    ASSERT_TRUE(bytes) << seq;
    EXPECT_EQ(*bytes, chunk(static_cast<char>('a' + seq))) << seq;
  }
  EXPECT_FALSE(rx.receive().has_value());  // the session's end closed the queue
}

TEST(Fanout, ControllerReplayAdvancesTheResumeCursor) {
  Session session(3, 16, "", 24, 80);
  auto c = conn();
  {
    SessionLock lock(session);
    for (char ch : {'a', 'b', 'c'}) (void)push_output(session, chunk(ch));
    attach_subscriber(session, c.writer, std::nullopt, 1);
    (void)push_output(session, chunk('d'));
  }
  for (std::uint64_t want : {1u, 2u, 3u}) {
    auto envelope = ipc::read_frame(c.peer);
    ASSERT_TRUE(envelope.ok());
    EXPECT_EQ(envelope->kind, "output");
    EXPECT_EQ(envelope->payload["seq"], want);
  }
  testsupport::eventually([&] { return session.resume_seq->load() == 4; });
  EXPECT_EQ(session.resume_seq->load(), 4u);
}

TEST(Fanout, StalledControllerIsDroppedAfterTheStallBound) {
  Session session(1, 8192, "", 24, 80);
  auto c = conn(60s);  // nobody reads; the writer blocks on the socket
  SessionLock lock(session);
  attach_subscriber(session, c.writer, std::nullopt, 0);
  // Big chunks fill the socket, so the writer blocks; small ones then fill its queue.
  const base::Bytes big(8192, 'x');
  for (int i = 0; i < 100; ++i) (void)push_output(session, big);
  ASSERT_TRUE(fill_controller_queue(session, chunk('y'), 50 * CONTROLLER_QUEUE_CAPACITY));
  ASSERT_TRUE(session.controller.has_value());
  // Nothing entered the queue for longer than the bound, but the brain reads a little and its
  // socket takes bytes again: a brain that reads is not stalled.
  const auto reading_from = std::chrono::steady_clock::now();
  std::uint8_t buf[4096];
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        (void)c.peer.read_some(buf);
        return c.writer->last_progress() > reading_from;
      },
      testsupport::PEER_DEADLINE, 20ms));
  session.controller->last_ok -= CONTROLLER_STALL + 1s;
  EXPECT_FALSE(push_output(session, big).has_value());
  ASSERT_TRUE(session.controller.has_value());
  // Once the socket too has taken nothing for the bound: dropped.
  ASSERT_TRUE(testsupport::eventually(
      [&] { return std::chrono::steady_clock::now() - c.writer->last_progress() > CONTROLLER_STALL; },
      CONTROLLER_STALL + testsupport::PEER_DEADLINE, 100ms));
  // What the reads freed was taken from the queue, so it is filled again first.
  ASSERT_TRUE(fill_controller_queue(session, chunk('z'), 50 * CONTROLLER_QUEUE_CAPACITY));
  session.controller->last_ok -= CONTROLLER_STALL + 1s;
  auto verdict = push_output(session, big);
  ASSERT_TRUE(verdict.has_value());
  drop_controller_if_current(session, *verdict);
  EXPECT_FALSE(session.controller.has_value());
}

TEST(Fanout, ControllerWhoseFeedEndedIsDropped) {
  Session session(1, 64, "", 24, 80);
  auto c = conn();
  {
    SessionLock lock(session);
    attach_subscriber(session, c.writer, std::nullopt, 0);
  }
  c.writer->shut_down();  // every later write fails, so the feed is dropped with the writer's thread
  std::optional<std::uint64_t> verdict;
  testsupport::eventually([&] {
    SessionLock lock(session);
    verdict = push_output(session, chunk('x'));
    if (verdict) drop_controller_if_current(session, *verdict);
    return verdict.has_value();
  });
  ASSERT_TRUE(verdict.has_value());
  SessionLock lock(session);
  EXPECT_FALSE(session.controller.has_value());
}

TEST(Fanout, ControllerKeptBusyIsDroppedOnceItsWriterBroke) {
  // A feed whose queue a fast program keeps filling must still end once its writer broke, or
  // the controller is never dropped: its queue keeps taking chunks, so it never counts as full
  // for the stall bound.
  Session session(1, 64, "", 24, 80);
  auto c = conn();
  {
    SessionLock lock(session);
    attach_subscriber(session, c.writer, std::nullopt, 0);
  }
  c.writer->shut_down();
  const ipc::OutputChunk bytes = ipc::make_output_chunk(chunk('x'));
  std::uint64_t seq = 0;
  EXPECT_TRUE(testsupport::eventually([&] {
    SessionLock lock(session);
    return session.controller->queue.offer(ControllerOutput{.seq = seq++, .chunk = bytes, .shared = {}}) ==
           base::OfferResult::Closed;
  })) << "the feed went on after its writer broke";
}

TEST(Fanout, ANewControllerIsNotDroppedByAnOldVerdict) {
  Session session(1, 64, "", 24, 80);
  auto c1 = conn();
  auto c2 = conn();
  SessionLock lock(session);
  attach_subscriber(session, c1.writer, std::nullopt, 0);
  std::uint64_t old_generation = session.controller_generation->load();
  attach_subscriber(session, c2.writer, std::nullopt, 0);
  drop_controller_if_current(session, old_generation);
  ASSERT_TRUE(session.controller.has_value());
  EXPECT_TRUE(is_controller(session, c2.writer));
}

TEST(Fanout, DetachRemovesEveryRoleOfTheConnection) {
  Session session(1, 64, "", 24, 80);
  auto c = conn();
  auto other = conn();
  SessionLock lock(session);
  attach_subscriber(session, c.writer, std::nullopt, 0);
  attach_viewer(session, c.writer, 0);
  attach_viewer(session, c.writer, 0);
  attach_viewer(session, other.writer, 0);
  EXPECT_EQ(subscriber_writers(session).size(), 4u);
  detach_connection(session, c.writer);
  EXPECT_FALSE(session.controller.has_value());
  ASSERT_EQ(session.viewers.size(), 1u);
  EXPECT_TRUE(same_writer(session.viewers.begin()->second.writer, other.writer));
  detach_connection(session, c.writer);  // nothing left to do
  EXPECT_EQ(session.viewers.size(), 1u);
}

// "exit" is the last frame a controller gets, after everything its queue held, however full:
// here the controller's brain reads nothing until its queue has refused output, and only then.
TEST(Fanout, ExitComesAfterEverythingAFullControllerQueueHeld) {
  Session session(1, 8192, "", 24, 80);
  auto c = conn(60s);
  const base::Bytes line(1000, 'z');
  {
    SessionLock lock(session);
    attach_subscriber(session, c.writer, std::nullopt, 0);
    ASSERT_TRUE(fill_controller_queue(session, line, 4 * CONTROLLER_QUEUE_CAPACITY));
    ASSERT_LT(session.next_seq, session.ring_capacity) << "queued chunks left the ring";
    end_subscriptions(session, exit_frame(1, 3));
  }
  const auto frames = frames_until_marker(c, "exit");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().kind, "exit") << "frames after exit: " << kinds_after(frames, "exit").size();
  EXPECT_GE(outputs_before(frames, "exit"), CONTROLLER_QUEUE_CAPACITY);
}

// A viewer with room gets "exit" after its output; an evicted viewer gets "viewer_evicted" after
// what its writer already held, and a dropped controller what its writer held, and then
// neither hears anything more, "exit" included.
TEST(Fanout, ExitReachesEverySubscriberStillAttachedAndNoneThatWasLetGo) {
  Session session(1, 64, "", 24, 80);
  auto evicted = conn(60s);
  auto dropped = conn(60s);
  auto watching = conn(60s);
  const base::Bytes line(1000, 'v');
  {
    SessionLock lock(session);
    attach_viewer(session, evicted.writer, 0);
    attach_subscriber(session, dropped.writer, std::nullopt, 0);
    // Nobody reads, so the viewer's queue overflows once the writer has no room left.
    for (int i = 0; i < 100000 && !session.viewers.empty(); ++i) (void)push_output(session, line);
    ASSERT_TRUE(session.viewers.empty()) << "the viewer was never evicted";
    drop_controller(session);
    attach_viewer(session, watching.writer, session.next_seq);
    for (int i = 0; i < 10; ++i) (void)push_output(session, line);
    end_subscriptions(session, exit_frame(1, 0));
  }
  const auto watched = frames_until_marker(watching, "exit");
  ASSERT_FALSE(watched.empty());
  EXPECT_EQ(watched.front().kind, "size");
  EXPECT_EQ(watched.back().kind, "exit");
  EXPECT_EQ(outputs_before(watched, "exit"), 10u);

  const auto evicted_frames = frames_until_marker(evicted, "viewer_evicted");
  ASSERT_FALSE(evicted_frames.empty());
  EXPECT_EQ(evicted_frames.back().kind, "viewer_evicted");
  EXPECT_TRUE(kinds_after(evicted_frames, "viewer_evicted").empty());

  // The dropped controller's writer is sent the marker itself once it is quiet.
  EXPECT_TRUE(dropped.writer->send(ipc::make_envelope("brain-restarted", nullptr)));
  const auto dropped_frames = frames_until_marker(dropped, "none");
  for (const auto& frame : dropped_frames) EXPECT_EQ(frame.kind, "output");
}

}  // namespace
}  // namespace orv::broker
