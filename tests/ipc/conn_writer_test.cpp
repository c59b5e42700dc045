#include "ipc/conn_writer.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/socket_pair.hpp"

namespace orv::ipc {
namespace {

using namespace std::chrono_literals;

struct Pair {
  platform::LocalStream near;
  platform::Fd far;
};

Pair socket_pair() {
  auto [near, far] = testsupport::socket_pair();
  return {platform::LocalStream(std::move(near)), std::move(far)};
}

base::Bytes frame_of(std::size_t body_len, std::uint8_t fill) {
  base::Bytes frame{static_cast<std::uint8_t>(body_len >> 24), static_cast<std::uint8_t>(body_len >> 16),
                    static_cast<std::uint8_t>(body_len >> 8), static_cast<std::uint8_t>(body_len)};
  frame.insert(frame.end(), body_len, fill);
  return frame;
}

// Reads until `want` bytes arrived, the end, or the deadline.
base::Bytes read_bytes(int fd, std::size_t want,
                       std::chrono::milliseconds limit = testsupport::PEER_DEADLINE) {
  base::Bytes out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::uint8_t buf[65536];
  while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

TEST(ConnWriter, WritesWholeFrames) {
  auto [near, far] = socket_pair();
  auto writer = ipc::make_conn_writer(std::move(near));
  auto frame = frame_of(10, 'x');
  EXPECT_TRUE(writer->send_frame(frame));
  EXPECT_EQ(read_bytes(far.get(), frame.size()), frame);
  EXPECT_FALSE(writer->broken());
}

TEST(ConnWriter, FramesFromManyThreadsNeverInterleave) {
  auto [near, far] = socket_pair();
  auto writer = ipc::make_conn_writer(std::move(near));
  constexpr int THREADS = 4, FRAMES = 50;
  constexpr std::size_t BODY = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      auto frame = frame_of(BODY, static_cast<std::uint8_t>('a' + t));
      for (int i = 0; i < FRAMES; ++i) EXPECT_TRUE(writer->send_frame(frame));
    });
  }
  auto all = read_bytes(far.get(), THREADS * FRAMES * (BODY + 4));
  for (auto& th : threads) th.join();
  ASSERT_EQ(all.size(), THREADS * FRAMES * (BODY + 4));
  for (std::size_t at = 0; at < all.size(); at += BODY + 4) {
    std::uint8_t fill = all[at + 4];
    for (std::size_t i = 0; i < BODY; ++i) ASSERT_EQ(all[at + 4 + i], fill);
  }
}

TEST(ConnWriter, ComparedByIdentity) {
  auto a = socket_pair();
  auto b = socket_pair();
  auto w1 = ipc::make_conn_writer(std::move(a.near));
  auto w2 = ipc::make_conn_writer(std::move(b.near));
  ipc::ConnWriterHandle copy = w1;
  EXPECT_TRUE(same_writer(w1, copy));
  EXPECT_FALSE(same_writer(w1, w2));
  EXPECT_FALSE(ipc::same_writer(nullptr, nullptr));
}

TEST(ConnWriter, PeerThatStopsReadingBreaksTheWriterAndEndsTheReadingHalf) {
  auto [near, far] = socket_pair();
  auto reading_half = near.try_clone();
  ASSERT_TRUE(reading_half.ok());
  auto writer = ipc::make_conn_writer(std::move(near), 200ms);
  auto frame = frame_of(64 * 1024, 'z');
  // Nothing reads `far`; the socket buffers fill, then one frame misses its bound.
  bool dropped = false;
  auto deadline = std::chrono::steady_clock::now() + testsupport::PEER_DEADLINE;
  while (!dropped && std::chrono::steady_clock::now() < deadline) dropped = !writer->send_frame(frame);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(writer->broken());
  // Later frames are dropped at once.
  EXPECT_FALSE(writer->send_frame(frame_of(1, 'q')));
  // The reading half of the connection sees its end, so the command loop would clean up.
  std::uint8_t byte;
  pollfd pfd{reading_half->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, static_cast<int>(testsupport::PEER_DEADLINE.count())), 1);
  EXPECT_EQ(::read(reading_half->fd(), &byte, 1), 0);
}

// Offering never waits for the socket: against a peer that reads nothing, every frame is
// queued at once until the queue is full, which breaks the writer and ends the connection.
TEST(ConnWriter, OffersToAStalledPeerNeverWaitAndAFullQueueBreaksTheWriter) {
  auto [near, far] = socket_pair();
  auto reading_half = near.try_clone();
  ASSERT_TRUE(reading_half.ok());
  auto writer = ipc::make_conn_writer(std::move(near));  // the real write bound: it never elapses here
  const auto frame = frame_of(256 * 1024, 'f');
  std::chrono::steady_clock::duration slowest{0};
  std::size_t accepted = 0;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    const bool queued = writer->send_frame(frame);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    if (!queued) break;
    ++accepted;
    ASSERT_LT(accepted, 2 * ipc::ConnWriter::QUEUE_BYTES / frame.size()) << "the queue has no bound";
  }
  EXPECT_TRUE(writer->broken());
  // The queue took about its bound (the socket's buffers hold a little more).
  EXPECT_GE(accepted * frame.size(), ipc::ConnWriter::QUEUE_BYTES - frame.size());
  // Far below the write bound, which is what an offer waited for before (an offer copies a
  // 256 KiB frame, which takes seconds on a loaded machine under ThreadSanitizer).
  EXPECT_LT(slowest, ipc::ConnWriter::DEFAULT_WRITE_BOUND / 2);
  EXPECT_FALSE(writer->add_feed([](ipc::FeedBatch&) { return ipc::FeedStep::Finished; }))
      << "a broken writer takes no feed";
  pollfd pfd{reading_half->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, static_cast<int>(testsupport::PEER_DEADLINE.count())), 1);
  std::uint8_t byte;
  EXPECT_EQ(::read(reading_half->fd(), &byte, 1), 0);
  std::cout << "[writer] " << accepted << " frames of " << frame.size() << " bytes queued; slowest offer "
            << std::chrono::duration_cast<std::chrono::microseconds>(slowest).count() << " us\n";
}

// A frame's hook runs once its bytes went to the socket, and frames go out in the order they
// were offered.
TEST(ConnWriter, WrittenHooksRunInOrderOnceTheFrameWentOut) {
  auto [near, far] = socket_pair();
  auto writer = ipc::make_conn_writer(std::move(near));
  std::mutex mu;
  std::vector<int> written;
  constexpr int FRAMES = 200;
  for (int i = 0; i < FRAMES; ++i) {
    ASSERT_TRUE(writer->send_frame(frame_of(1000, static_cast<std::uint8_t>(i)), [&, i] {
      std::lock_guard lock(mu);
      written.push_back(i);
    }));
  }
  auto all = read_bytes(far.get(), FRAMES * 1004u);
  ASSERT_EQ(all.size(), FRAMES * 1004u);
  for (int i = 0; i < FRAMES; ++i)
    ASSERT_EQ(all[static_cast<std::size_t>(i) * 1004 + 4], static_cast<std::uint8_t>(i));
  // The last hook may still be running on the writer's thread when its bytes arrived.
  EXPECT_TRUE(testsupport::eventually([&] {
    std::lock_guard lock(mu);
    return written.size() == FRAMES;
  }));
  std::lock_guard lock(mu);
  ASSERT_EQ(written.size(), static_cast<std::size_t>(FRAMES));
  for (int i = 0; i < FRAMES; ++i) EXPECT_EQ(written[static_cast<std::size_t>(i)], i);
}

// A room watch runs its hook once, when the queue drained below its mark or the writer broke, and
// not at all once withdrawn; one whose mark is already met runs at once.
TEST(ConnWriter, RoomWatchesRunOnceTheQueueDrainedOrTheWriterBroke) {
  auto [near, far] = socket_pair();
  auto writer = ipc::make_conn_writer(std::move(near));
  std::atomic<int> at_once{0};
  {
    auto watch = writer->watch_room(1, [&] { ++at_once; });
  }
  EXPECT_EQ(at_once.load(), 1);

  // Nobody reads yet: the socket's buffers fill, then the queue.
  const auto frame = frame_of(256 * 1024, 'r');
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(writer->send_frame(frame));
  ASSERT_GE(writer->queued_bytes(), 2 * frame.size());
  std::atomic<int> drained{0};
  std::atomic<int> withdrawn{0};
  std::optional<ipc::ConnWriter::RoomWatch> kept(writer->watch_room(frame.size(), [&] { ++drained; }));
  {
    auto watch = writer->watch_room(frame.size(), [&] { ++withdrawn; });
  }
  EXPECT_EQ(drained.load(), 0);
  EXPECT_EQ(read_bytes(far.get(), 16 * frame.size()).size(), 16 * frame.size());
  EXPECT_TRUE(testsupport::eventually([&] { return drained.load() == 1; }));
  kept.reset();

  for (int i = 0; i < 16; ++i) ASSERT_TRUE(writer->send_frame(frame));
  std::atomic<int> broke{0};
  auto watch = writer->watch_room(1, [&] { ++broke; });
  writer->shut_down();
  EXPECT_EQ(broke.load(), 1);  // on the thread that broke it
  EXPECT_EQ(drained.load(), 1);
  EXPECT_EQ(withdrawn.load(), 0);
}

// The connection's end writes what was queued before it, then ends the stream; frames offered
// afterwards are refused.
using Feed = ipc::Feed;
using FeedStep = ipc::FeedStep;

// A feed with nothing to give is pulled again only once woken, and then at once.
TEST(ConnWriter, AnIdleFeedIsPulledOnceWoken) {
  auto [near, far] = socket_pair();
  auto writer = ipc::make_conn_writer(std::move(near));
  auto ready = std::make_shared<std::atomic<bool>>(false);
  const base::Bytes frame = frame_of(10, 'w');
  ASSERT_TRUE(writer->add_feed([ready, frame](ipc::FeedBatch& out) {
    if (!ready->load()) return FeedStep::Idle;
    out.frames = frame;
    return FeedStep::Finished;
  }));
  ready->store(true);
  writer->wake_feeds();
  EXPECT_EQ(read_bytes(far.get(), frame.size()), frame);
}

// Two feeds on one connection: a flooding one and one with a single frame. The writer takes a
// batch from each in turn, so the second's frame is not kept behind the flood; it pulls only while
// its queue has room, so a brain that stops reading leaves the flood in the feed; a feed that
// finished is let go at once, and the others when the writer goes.
TEST(ConnWriter, FeedsArePulledInTurnOnlyWhileTheQueueHasRoom) {
  auto [near, far] = socket_pair();
  auto writer = ipc::make_conn_writer(std::move(near), 60s);
  const base::Bytes flood = frame_of(64 * 1024, 'a');
  const base::Bytes single = frame_of(100, 'b');
  auto flood_alive = std::make_shared<int>(0);
  auto single_alive = std::make_shared<int>(0);
  const std::weak_ptr<int> flood_held = flood_alive, single_held = single_alive;
  // Both give nothing until the writer's thread has pulled each once: it may be pulling the first
  // when the second is added, and once the flood has filled the queue it takes no new feed.
  auto go = std::make_shared<std::atomic<bool>>(false);
  auto flood_seen = std::make_shared<std::atomic<bool>>(false);
  auto single_seen = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(writer->add_feed([alive = std::move(flood_alive), flood, go, flood_seen](ipc::FeedBatch& out) {
    flood_seen->store(true);
    if (!go->load()) return FeedStep::Idle;
    out.frames = flood;
    return FeedStep::More;
  }));
  ASSERT_TRUE(
      writer->add_feed([alive = std::move(single_alive), single, go, single_seen](ipc::FeedBatch& out) {
        single_seen->store(true);
        if (!go->load()) return FeedStep::Idle;
        out.frames = single;
        return FeedStep::Finished;
      }));
  ASSERT_TRUE(testsupport::eventually([&] { return flood_seen->load() && single_seen->load(); }));
  go->store(true);
  writer->wake_feeds();
  EXPECT_TRUE(testsupport::eventually([&] { return single_held.expired(); })) << "a finished feed is kept";
  // Nobody reads: the socket fills, then the queue up to its room and at most one batch beyond.
  ASSERT_TRUE(testsupport::eventually([&] { return writer->queued_bytes() >= ipc::ConnWriter::ROOM_BYTES; }));
  EXPECT_LE(writer->queued_bytes(), ipc::ConnWriter::ROOM_BYTES + flood.size());
  EXPECT_FALSE(flood_held.expired());
  // The single frame is among the first two.
  const base::Bytes head = read_bytes(far.get(), 2 * flood.size());
  ASSERT_GE(head.size(), 2 * flood.size());
  const auto at = std::search(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(2 * flood.size()),
                              single.begin(), single.end()) -
                  head.begin();
  EXPECT_TRUE(at == 0 || at == static_cast<std::ptrdiff_t>(flood.size()))
      << "the single frame came at byte " << at;
  writer.reset();
  EXPECT_TRUE(flood_held.expired()) << "the writer's end kept a feed";
}

// What the writer tells of its brain's reading: now while it holds nothing for it; once it
// holds bytes the socket does not take, the time it last took some, which stands still while
// the brain reads nothing and moves again with each small read of the brain, well before a
// whole frame has been read.
TEST(ConnWriter, LastProgressStandsStillOnlyWhileThePeerReadsNothing) {
  using Clock = std::chrono::steady_clock;
  auto [near, far] = socket_pair();
  auto writer = ipc::make_conn_writer(std::move(near), 60s);
  const auto idle_asked = Clock::now();
  EXPECT_GE(writer->last_progress(), idle_asked) << "an idle writer waits for nothing";

  const base::Bytes flood = frame_of(64 * 1024, 'p');
  ASSERT_TRUE(writer->add_feed([flood](ipc::FeedBatch& out) {
    out.frames = flood;
    return FeedStep::More;
  }));
  // The brain reads fast for a while, so the writer hands the socket large steps, then stops
  // reading: the socket fills, and what the writer holds stays.
  ASSERT_GE(read_bytes(far.get(), 8u << 20).size(), 8u << 20);
  ASSERT_TRUE(testsupport::eventually([&] { return writer->queued_bytes() >= ipc::ConnWriter::ROOM_BYTES; }));
  ASSERT_TRUE(testsupport::eventually([&] { return Clock::now() - writer->last_progress() > 300ms; }))
      << "the socket kept taking bytes nobody read";

  // The brain reads a little at a time, far less than one frame: a read of 4 KiB frees room the
  // socket takes at once (its writes hold no more), which shows; or two, when the read began at
  // one of the short writes that end a batch the brain had caught up with, which frees less
  // room than a whole write takes. Socket writes of the frame's size would take nine such reads.
  std::uint8_t buf[4096];
  for (int round = 0; round < 8; ++round) {
    const auto before = writer->last_progress();
    bool seen = false;
    for (int reads = 0; reads < 2 && !seen; ++reads) {
      ASSERT_EQ(::recv(far.get(), buf, sizeof buf, MSG_WAITALL), static_cast<ssize_t>(sizeof buf));
      seen = testsupport::eventually([&] { return writer->last_progress() > before; },
                                     reads == 0 ? std::chrono::milliseconds(2s) : testsupport::PEER_DEADLINE);
    }
    ASSERT_TRUE(seen) << "round " << round << ": two reads of 4 KiB freed no room";
  }
  EXPECT_FALSE(writer->broken());
}

// A feed added in order takes the place of the call among the connection's frames: frames sent
// after it wait until it has nothing more to give (its own frames still pulled a batch at a
// time), a second one waits for the first and for what was sent between them, and one taken
// back gives its place up.
TEST(ConnWriter, AnOrderedFeedsFramesComeWhereItWasAdded) {
  auto [near, far] = socket_pair();
  auto writer = ipc::make_conn_writer(std::move(near));
  const base::Bytes before = frame_of(10, 'p'), replay = frame_of(1000, 'r'), after = frame_of(10, 'a'),
                    second = frame_of(20, 's'), last = frame_of(10, 'z');
  ASSERT_TRUE(writer->send_frame(before));
  // Has nothing yet, but more to come, until `go`; then three batches.
  auto go = std::make_shared<std::atomic<bool>>(false);
  auto given = std::make_shared<int>(0);
  ASSERT_TRUE(writer->add_ordered_feed([go, given, replay](ipc::FeedBatch& out) {
    if (!go->load()) return FeedStep::More;
    if (*given == 3) return FeedStep::Idle;
    out.frames = replay;
    return ++*given < 3 ? FeedStep::More : FeedStep::Idle;
  }));
  ASSERT_TRUE(writer->send_frame(after));
  ASSERT_TRUE(writer->add_ordered_feed([second](ipc::FeedBatch& out) {
    out.frames = second;
    return FeedStep::Finished;
  }));
  ASSERT_TRUE(writer->send_frame(last));
  EXPECT_GE(writer->queued_bytes(), after.size() + last.size()) << "what waits counts as queued";
  go->store(true);
  writer->wake_feeds();
  base::Bytes expected = before;
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), replay.begin(), replay.end());
  for (const auto* frame : {&after, &second, &last})
    expected.insert(expected.end(), frame->begin(), frame->end());
  EXPECT_EQ(read_bytes(far.get(), expected.size()), expected);

  const auto stuck = writer->add_ordered_feed([](ipc::FeedBatch&) { return FeedStep::More; });
  ASSERT_TRUE(stuck);
  ASSERT_TRUE(writer->send_frame(after));
  writer->remove_feed(*stuck);
  EXPECT_EQ(read_bytes(far.get(), after.size()), after);
  EXPECT_FALSE(writer->broken());
}

TEST(ConnWriter, ShutDownAfterQueuedWritesTheQueueFirst) {
  auto [near, far] = socket_pair();
  auto writer = ipc::make_conn_writer(std::move(near));
  const auto frame = frame_of(100 * 1024, 'e');
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(writer->send_frame(frame));
  std::thread ender([&] { writer->shut_down_after_queued(); });
  auto all = read_bytes(far.get(), 20 * frame.size() + 1);
  ender.join();
  EXPECT_EQ(all.size(), 20 * frame.size());
  EXPECT_TRUE(writer->broken());
  EXPECT_FALSE(writer->send_frame(frame));
}

// The writer's thread belongs to the writer: dropping the last handle while a write waits on a
// stalled peer returns at once and joins the thread.
TEST(ConnWriter, DroppingAWriterStuckOnAStalledPeerIsPrompt) {
  auto [near, far] = socket_pair();
  auto sending_half = near.try_clone();
  ASSERT_TRUE(sending_half.ok());
  auto writer = ipc::make_conn_writer(std::move(near));
  const auto frame = frame_of(1024 * 1024, 'd');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(writer->send_frame(frame));
  // The writer's thread is stuck once the socket takes nothing more and bytes are still queued.
  ASSERT_TRUE(testsupport::eventually([&] {
    pollfd pfd{sending_half->fd(), POLLOUT, 0};
    return ::poll(&pfd, 1, 0) == 0 && writer->queued_bytes() > 0;
  }));
  const auto start = std::chrono::steady_clock::now();
  writer.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
}

TEST(ConnWriter, DeadPeerIsNotAnErrorForTheCaller) {
  auto [near, far] = socket_pair();
  auto writer = ipc::make_conn_writer(std::move(near));
  far.reset();
  // The first frame may still be queued; its write fails and breaks the writer.
  (void)writer->send_frame(frame_of(4, 'a'));
  EXPECT_TRUE(testsupport::eventually([&] { return writer->broken(); }));
  EXPECT_FALSE(writer->send_frame(frame_of(4, 'a')));
}

TEST(ConnWriter, OversizedFramesAreDropped) {
  auto [near, far] = socket_pair();
  auto writer = ipc::make_conn_writer(std::move(near));
  EXPECT_FALSE(writer->send_frame(frame_of(ipc::MAX_WRITER_FRAME_BODY + 1, 'a')));
  EXPECT_FALSE(writer->broken());
}

}  // namespace
}  // namespace orv::ipc

namespace orv::ipc {
namespace {

// The frames of `bytes` (length prefix included each), as their first body byte.
std::vector<std::uint8_t> frame_fills(const base::Bytes& bytes) {
  std::vector<std::uint8_t> fills;
  for (std::size_t at = 0; at + 4 <= bytes.size();) {
    const std::size_t len = (std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) |
                            (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
    if (at + 4 + len > bytes.size()) break;
    fills.push_back(len > 0 ? bytes[at + 4] : 0);
    at += 4 + len;
  }
  return fills;
}

// Reads frames until one whose body begins with `fill` arrived, or `most` bytes, or the deadline.
base::Bytes read_until_fill(int fd, std::uint8_t fill, std::size_t most) {
  base::Bytes out;
  const auto deadline = std::chrono::steady_clock::now() + testsupport::PEER_DEADLINE;
  std::uint8_t buf[65536];
  while (out.size() < most && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
    const auto fills = frame_fills(out);
    if (std::find(fills.begin(), fills.end(), fill) != fills.end()) break;
  }
  return out;
}

// An ordered feed whose source keeps giving after its boundary, as a replay of a stream that
// keeps flowing does: a frame sent after the feed was added comes right after the frames up to
// the boundary, behind no more of the live ones than the writer had queued when the boundary
// passed, not once the source stops. The feed's first pull waits until the reply was sent, so the
// reply is the one that waits behind the boundary however the threads are scheduled (else a slow
// sender finds the boundary long passed and live frames queued, which rightly go first).
TEST(ConnWriter, AFrameSentAfterAnOrderedFeedWaitsForItsBoundaryOnly) {
  auto [near, far] = socket_pair();
  auto writer = ipc::make_conn_writer(std::move(near), 60s);
  const base::Bytes replay = frame_of(1000, 'r'), live = frame_of(16 * 1024, 'l'), reply = frame_of(10, 'q');
  auto given = std::make_shared<int>(0);
  auto reply_sent = std::make_shared<std::atomic<bool>>(false);
  constexpr int REPLAY_FRAMES = 5;
  ASSERT_TRUE(writer->add_ordered_feed([given, reply_sent, replay, live](FeedBatch& out) {
    if (*given == 0) (void)testsupport::eventually([&] { return reply_sent->load(); });
    if (*given < REPLAY_FRAMES) {
      out.frames = replay;
      out.at_boundary = ++*given == REPLAY_FRAMES;
      return FeedStep::More;
    }
    out.frames = live;
    return FeedStep::More;
  }));
  ASSERT_TRUE(writer->send_frame(reply));
  reply_sent->store(true);
  const base::Bytes got = read_until_fill(far.get(), 'q', 256u << 20);
  const auto fills = frame_fills(got);
  const auto at = std::find(fills.begin(), fills.end(), 'q') - fills.begin();
  ASSERT_LT(at, static_cast<std::ptrdiff_t>(fills.size()))
      << "no reply in " << got.size() << " bytes of live frames";
  ASSERT_GE(at, REPLAY_FRAMES);
  for (int i = 0; i < REPLAY_FRAMES; ++i) EXPECT_EQ(fills[static_cast<std::size_t>(i)], 'r') << i;
  // The batch that reached the boundary ended there: nothing live went ahead of the reply.
  EXPECT_EQ(at, REPLAY_FRAMES) << "live frames ahead of the reply";
  EXPECT_FALSE(writer->broken());
}

// A feed beside one that fills the writer's room with every batch (a replay of a busy stream)
// still gets its turn in every pull or so: a controller's output on the same connection keeps
// flowing instead of waiting, its queue full, until the other source ends.
TEST(ConnWriter, AFeedBesideOneThatAlwaysFillsTheRoomIsNotStarved) {
  for (const bool ordered : {false, true}) {
    SCOPED_TRACE(ordered ? "beside an ordered feed" : "beside a plain feed");
    auto [near, far] = socket_pair();
    auto writer = ipc::make_conn_writer(std::move(near), 60s);
    const base::Bytes flood = frame_of(64 * 1024, 'f'), own = frame_of(100, 'c'), done = frame_of(10, 'e');
    const Feed flooding = [flood](FeedBatch& out) {
      while (out.frames.size() < out.room) out.frames.insert(out.frames.end(), flood.begin(), flood.end());
      return FeedStep::More;
    };
    ASSERT_TRUE(ordered ? writer->add_ordered_feed(flooding) : writer->add_feed(flooding));
    constexpr int OWN_FRAMES = 64;
    auto given = std::make_shared<int>(0);
    ASSERT_TRUE(writer->add_feed([given, own, done](FeedBatch& out) {
      out.frames = ++*given <= OWN_FRAMES ? own : done;
      return *given <= OWN_FRAMES ? FeedStep::More : FeedStep::Finished;
    }));
    const base::Bytes got = read_until_fill(far.get(), 'e', 512u << 20);
    const auto fills = frame_fills(got);
    EXPECT_EQ(std::count(fills.begin(), fills.end(), 'c'), OWN_FRAMES)
        << "after " << got.size() << " bytes of the other feed";
    EXPECT_EQ(std::count(fills.begin(), fills.end(), 'e'), 1);
    EXPECT_FALSE(writer->broken());
  }
}

}  // namespace
}  // namespace orv::ipc

#include <rapidcheck/gtest.h>

namespace orv::ipc {
namespace {

// One step of a random case: a frame sent directly, or an ordered feed added (a replay of
// `replay` frames up to its boundary, then `live` frames given after it, each pull giving up to
// `per_pull` frames).
struct OrderStep {
  bool ordered = false;
  int replay = 0;
  int live = 0;
  int per_pull = 1;
  int size = 10;              // body bytes of each frame
  bool says_boundary = true;  // false: only its Idle step at the boundary tells it
};

// How a shrunk case prints a step.
void showValue(const OrderStep& step, std::ostream& os) {
  os << (step.ordered ? "ordered" : "direct") << " replay " << step.replay << " live " << step.live
     << " per_pull " << step.per_pull << " size " << step.size
     << (step.says_boundary ? " says its boundary" : " idles");
}

// A frame's body begins with its source (the step's index) and its number within that source.
base::Bytes tagged_frame(int source, int index, int size) {
  base::Bytes frame = frame_of(static_cast<std::size_t>(std::max(size, 8)), 0);
  for (int i = 0; i < 4; ++i) {
    frame[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(source >> (8 * i));
    frame[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index >> (8 * i));
  }
  return frame;
}

std::vector<std::pair<int, int>> tags_of(const base::Bytes& bytes) {
  std::vector<std::pair<int, int>> tags;
  for (std::size_t at = 0; at + 4 <= bytes.size();) {
    const std::size_t len = (std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) |
                            (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
    if (at + 4 + len > bytes.size()) break;
    int source = 0, index = 0;
    for (int i = 0; i < 4; ++i) {
      source |= bytes[at + 4 + static_cast<std::size_t>(i)] << (8 * i);
      index |= bytes[at + 8 + static_cast<std::size_t>(i)] << (8 * i);
    }
    tags.emplace_back(source, index);
    at += 4 + len;
  }
  return tags;
}

// The feed of an ordered step: its replay, then its live frames, `per_pull` at most each pull.
// Like a real replay it tells its boundary before it gives anything past it: the batch that
// reaches the boundary ends there, and a feed with nothing to replay tells it in its first step
// (an empty batch at the boundary, or Idle).
Feed order_feed(const OrderStep& step, int source) {
  auto next = std::make_shared<int>(0);
  auto told = std::make_shared<bool>(false);
  return [step, source, next, told](FeedBatch& out) {
    const int owed = step.replay + step.live;
    for (int n = 0; n < step.per_pull && *next < owed; ++n) {
      if (*next == step.replay && !*told) break;
      const base::Bytes frame = tagged_frame(source, (*next)++, step.size);
      out.frames.insert(out.frames.end(), frame.begin(), frame.end());
    }
    const bool at_boundary = *next >= step.replay;
    if (at_boundary && step.says_boundary) out.at_boundary = true;
    if (*next == owed) return FeedStep::Finished;
    if (at_boundary && !*told) {
      *told = true;
      if (!step.says_boundary) return FeedStep::Idle;
    }
    return FeedStep::More;
  };
}

// What a brain that reads everything was sent for `steps`: each frame's tag, in order, and
// whether all that was owed came.
struct OrderRun {
  bool complete = false;
  bool broken = false;
  std::vector<std::pair<int, int>> tags;
};

OrderRun run_order_case(const std::vector<OrderStep>& steps) {
  OrderRun run;
  auto [near, far] = socket_pair();
  auto writer = ipc::make_conn_writer(std::move(near), 60s);
  std::size_t total = 0;
  for (std::size_t s = 0; s < steps.size(); ++s) {
    const OrderStep& step = steps[s];
    const int source = static_cast<int>(s);
    if (!step.ordered) {
      const base::Bytes frame = tagged_frame(source, 0, step.size);
      total += frame.size();
      if (!writer->send_frame(frame)) return run;
      continue;
    }
    total += static_cast<std::size_t>(step.replay + step.live) * tagged_frame(source, 0, step.size).size();
    if (!writer->add_ordered_feed(order_feed(step, source))) return run;
    // One without a boundary of its own says it by going idle; its producer then wakes it.
    if (!step.says_boundary) writer->wake_feeds();
  }
  base::Bytes got;
  const auto deadline = std::chrono::steady_clock::now() + testsupport::PEER_DEADLINE;
  std::uint8_t buf[65536];
  while (got.size() < total && std::chrono::steady_clock::now() < deadline) {
    writer->wake_feeds();
    pollfd pfd{far.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 20) <= 0) continue;
    const ssize_t n = ::read(far.get(), buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  run.complete = got.size() == total;
  run.broken = writer->broken();
  run.tags = tags_of(got);
  return run;
}

// Against a plain model of the connection's order: every frame arrives once, each source's in
// order; a frame sent after an ordered feed was added comes after that feed's last frame before
// its boundary, and so does a later ordered feed's first frame; frames sent directly keep the
// order they were sent in. Empty when all holds, else what did not.
std::string order_fault(const std::vector<OrderStep>& steps, const OrderRun& run) {
  if (!run.complete) return "not every frame came";
  if (run.broken) return "the writer broke";
  std::vector<int> seen(steps.size(), 0);
  std::vector<std::ptrdiff_t> boundary_at(steps.size(), -1), first_at(steps.size(), -1),
      last_at(steps.size(), -1);
  for (std::size_t i = 0; i < run.tags.size(); ++i) {
    const auto [source, index] = run.tags[i];
    if (source < 0 || static_cast<std::size_t>(source) >= steps.size()) return "a frame of no source";
    const auto s = static_cast<std::size_t>(source);
    if (index != seen[s]) return "source " + std::to_string(s) + " out of order at " + std::to_string(i);
    ++seen[s];
    if (first_at[s] < 0) first_at[s] = static_cast<std::ptrdiff_t>(i);
    last_at[s] = static_cast<std::ptrdiff_t>(i);
    if (steps[s].ordered && index + 1 == steps[s].replay) boundary_at[s] = static_cast<std::ptrdiff_t>(i);
  }
  for (std::size_t s = 0; s < steps.size(); ++s) {
    const int owed = steps[s].ordered ? steps[s].replay + steps[s].live : 1;
    if (seen[s] != owed)
      return "source " + std::to_string(s) + " gave " + std::to_string(seen[s]) + " frames";
  }
  std::ptrdiff_t last_direct = -1;
  for (std::size_t s = 0; s < steps.size(); ++s) {
    if (first_at[s] < 0) continue;
    const std::string at = "source " + std::to_string(s) + " first at " + std::to_string(first_at[s]);
    // After the boundary of every ordered feed added before it.
    for (std::size_t before = 0; before < s; ++before) {
      const OrderStep& earlier = steps[before];
      if (earlier.ordered && boundary_at[before] >= 0 && first_at[s] <= boundary_at[before])
        return at + ", ahead of the boundary of source " + std::to_string(before) + " at " +
               std::to_string(boundary_at[before]);
      // Not behind its live frames: the writer runs ahead of a brain that reads nothing by its
      // room and the socket's buffer only, far less than this.
      const std::size_t live_bytes =
          static_cast<std::size_t>(earlier.live) * static_cast<std::size_t>(earlier.size);
      if (earlier.ordered && earlier.says_boundary && earlier.replay > 0 && live_bytes > (4u << 20) &&
          first_at[s] >= last_at[before])
        return at + ", behind every live frame of source " + std::to_string(before) + " (last at " +
               std::to_string(last_at[before]) + ")";
    }
    if (!steps[s].ordered) {
      if (first_at[s] <= last_direct) return at + ", ahead of a direct frame sent before it";
      last_direct = first_at[s];
    }
  }
  return {};
}

RC_GTEST_PROP(ConnWriterOrder, FramesSentAfterAReplayComeAfterItsBoundary, ()) {
  const int count = *rc::gen::inRange(1, 12);
  const auto steps = *rc::gen::container<std::vector<OrderStep>>(
      static_cast<std::size_t>(count),
      rc::gen::build<OrderStep>(
          rc::gen::set(&OrderStep::ordered), rc::gen::set(&OrderStep::replay, rc::gen::inRange(0, 12)),
          rc::gen::set(&OrderStep::live, rc::gen::oneOf(rc::gen::inRange(0, 40), rc::gen::inRange(200, 400))),
          rc::gen::set(&OrderStep::per_pull, rc::gen::inRange(1, 5)),
          rc::gen::set(&OrderStep::size,
                       rc::gen::oneOf(rc::gen::inRange(8, 2000), rc::gen::inRange(12000, 20000))),
          rc::gen::set(&OrderStep::says_boundary)));
  const std::string fault = order_fault(steps, run_order_case(steps));
  RC_ASSERT(fault == "");
}

// Cases the property met: a frame sent after feeds that tell their boundaries in different ways
// (one with nothing to replay going idle at once among them), behind one whose live frames keep
// coming, goes once every boundary passed, not once a feed ended.
TEST(ConnWriterOrder, AFrameSentAfterSeveralReplaysWaitsForNoLiveFrames) {
  const OrderStep direct{.ordered = false};
  const OrderStep flowing{.ordered = true, .replay = 1, .live = 262, .per_pull = 1, .size = 16009};
  const auto idler = [](int replay) {
    return OrderStep{
        .ordered = true, .replay = replay, .live = 300, .per_pull = 1, .size = 16009, .says_boundary = false};
  };
  const auto teller = [](int replay) {
    return OrderStep{.ordered = true, .replay = replay, .live = 300, .per_pull = 1, .size = 16009};
  };
  const std::vector<std::vector<OrderStep>> cases{
      {direct, flowing, idler(0), direct},
      {direct, flowing, idler(3), direct},
      {direct, flowing, teller(0), direct},
      {direct, flowing, idler(0), idler(0), teller(0), direct},
      {flowing, direct, idler(0), direct, idler(2), teller(0), direct},
      // As the property shrank it.
      {OrderStep{.ordered = true, .replay = 1, .live = 285, .per_pull = 2, .size = 14717},
       OrderStep{.size = 12000}, OrderStep{.size = 12000}, OrderStep{.size = 8},
       OrderStep{
           .ordered = true, .replay = 0, .live = 200, .per_pull = 1, .size = 12000, .says_boundary = false},
       OrderStep{.size = 12000}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    EXPECT_EQ(order_fault(cases[c], run_order_case(cases[c])), "");
  }
}

}  // namespace
}  // namespace orv::ipc
