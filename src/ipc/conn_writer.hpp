#pragma once
// The writing half of one IPC connection, shared by every thread that talks to that brain.
//
// The connection's command loop, the exit watcher and the network host's pumps all hand frames to
// the same connection, and its feeds give it more whenever it has room. None of them
// waits for the socket: a frame with nothing queued ahead of it gets one write that cannot block,
// and whatever the socket does not take at once goes whole on the writer's queue, which the
// writer's own thread writes out in order. Frames never interleave, and no thread that serves
// other brains ever waits on this brain's socket.
//
// A brain that stops reading must not pin memory or threads: a frame offered to a full queue, or
// a write that makes no progress within the write bound, marks the writer broken, every queued
// and later frame is dropped and the socket is shut down, so the command loop's next read fails
// and the connection's clean-up runs. Write errors are never reported to the writer's callers
// beyond a boolean; the command loop notices a dead connection at its next read.
//
// A source that has more to give than a brain reads is a feed: a callable that gives a batch of
// whole frames each time it is pulled (ipc/feed_set.hpp; the broker's subscribers are feeds:
// broker/fanout.hpp; so are the network host's replays: nethost/nethost_ring.hpp). The writer's
// own thread runs them (ipc::FeedSet), a batch from each feed in turn whenever its queue holds
// less than ROOM_BYTES, each batch about as large as the room left, so the queue keeps room for
// replies and events, a fast source does not break a brain that reads, only more slowly, and a
// source costs no thread of its own. The writer writes to the socket in writes of a few KiB
// (ipc/socket_pacer.hpp), so that every few KB the brain reads frees room, and pulls again as
// soon as a write freed room, so a brain that reads a little at a time takes a little more from
// its feeds with each read: its writes keep making progress, which its subscriptions' bounds
// count as reading (last_progress). A feed's producer calls wake_feeds() once it gave the feed
// something or closed it. The owner of a feed can take it back at any time (remove_feed): the
// feed is dropped on the owner's thread at once, whatever the writer's thread is doing, so what
// it holds never waits for a slow brain to read.
//
// A replay is an ordered feed (add_ordered_feed): what it owes up to its boundary (what its
// source held when the subscription was made) takes the place of the call among the
// connection's frames, so the brain's next reply comes after it; frames sent after the call wait
// for that boundary only (ipc/feed_order.hpp), and whatever the feed gives after it (live
// output) shares the connection with every other feed and frame. Nothing that waits is let go.
//
// After writing what its feeds gave, when none had more, the writer's thread lets the next output
// gather for a moment (FEED_PACE) before it pulls again. Waking a thread that sleeps on empty
// feeds costs the producer a cross-CPU wake-up for every item and every feed it gives, which is
// what limits a fast producer, the more so with many feeds; a thread that is pausing is not
// woken, and finds a batch when it looks. The first item after a quiet spell still wakes it at
// once, so typing and prompts are not delayed, and frames sent directly (replies, events) are
// written during the pause. Feeds that had more than there was room for are pulled again at once:
// on a busy machine a pause lasts far longer than asked, and one per full batch would cap a
// feed below a fast producer's pace until its source overflows.
//
// Connections are recognised by the identity of their shared handle, never by contents:
//   if (same_writer(slot.writer, caller)) ...

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/mutex.hpp"
#include "base/result.hpp"
#include "base/thread_safety.hpp"
#include "ipc/feed_order.hpp"
#include "ipc/feed_set.hpp"
#include "ipc/socket_pacer.hpp"
#include "platform/local_socket.hpp"

namespace orv::ipc {

struct Envelope;

// Frames above this body length are refused by the codec, so the writer drops them too.
inline constexpr std::size_t MAX_WRITER_FRAME_BODY = 16u * 1024u * 1024u;

class ConnWriter {
 public:
  // The time a write may go without any byte accepted by the socket.
  static constexpr std::chrono::milliseconds DEFAULT_WRITE_BOUND{10000};
  // What the queue holds at most (frames not yet written, length prefixes included). A single
  // frame is accepted into an empty queue whatever its size, up to the frame limit.
  static constexpr std::size_t QUEUE_BYTES = 32u * 1024u * 1024u;
  // Feeds are pulled while the queue holds less than this: about what the socket itself holds,
  // so a feed runs as far ahead of its brain as the socket allows, and a stalled brain's feeds
  // stop being taken from soon, so their own bounds (eviction, the stall rule) apply.
  static constexpr std::size_t ROOM_BYTES = 256u * 1024u;
  // The pause between writes of feed output that follow one another (see above).
  static constexpr std::chrono::microseconds FEED_PACE{200};

  // Runs once the frame's last byte went to the socket: on the writer's thread, or on the
  // offering thread when the socket took the whole frame at once. It must take no lock that a
  // caller of send may hold while offering a frame, must not offer frames itself, and must not
  // hold a handle of this writer.
  using WrittenHook = std::function<void()>;

  // `socket` is the connection's send half (a clone of the stream the command loop reads).
  // `write_bound` is the time a write may make no progress. Starts the writer's thread; when it
  // cannot be started the writer is broken from the start.
  explicit ConnWriter(platform::LocalStream socket,
                      std::chrono::milliseconds write_bound = DEFAULT_WRITE_BOUND);
  // Shuts the socket down, drops what is still queued and joins the writer's thread.
  ~ConnWriter();
  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  // Encodes one envelope and queues it as one frame. True when the frame was queued; false when
  // it was dropped (broken writer, oversized, full queue). Never waits for the socket.
  bool send(const Envelope& envelope);

  // Queues one already encoded frame (length prefix included); a view is copied.
  bool send_frame(base::ByteView frame);
  bool send_frame(base::Bytes frame, WrittenHook on_written = {});

  // Hands a feed to the writer's thread, which pulls from it at once. None when the writer is
  // broken, closing or ended: the feed is dropped here.
  std::optional<FeedId> add_feed(Feed feed);

  // The same for a feed whose frames up to its boundary take the place of this call among the
  // connection's frames, as if they were sent now: frames sent after it wait (counted as queued)
  // until the feed gave those, which it tells by setting FeedBatch::at_boundary in the batch
  // that ends there, or by a step with nothing more to give (Idle, Finished); until then all it
  // gives counts as owed. So a feed tells its boundary before it gives anything past it: one
  // with nothing to replay tells it in its first step (an empty batch at its boundary, or Idle),
  // else later frames wait behind its live output until it ends. What it gives after its
  // boundary is pulled like any feed's. An ordered feed added after another is first pulled
  // once that one is through its boundary and the frames sent between are queued. A
  // subscription's replay is one, so a brain's next reply comes after it, and live output after
  // the replay never holds a reply back. Taking the feed back gives its place up too.
  std::optional<FeedId> add_ordered_feed(Feed feed);

  // Takes a feed back and drops it on the calling thread. A pull of it in progress ends first,
  // and what that pull gave is queued ahead of any frame sent after this returns; once this
  // returns the feed is never pulled again. Nothing happens for a feed that already finished.
  // The caller may hold locks a feed's producer holds while it offers to the feed, never one a
  // feed takes.
  void remove_feed(FeedId id);

  // Tells the writer's thread that a feed has something or has ended. Costs one atomic exchange
  // while the thread is busy or pausing; takes the writer's lock only to wake an idle thread.
  void wake_feeds();

  // Bytes queued and not yet written, those waiting behind an ordered feed included.
  std::size_t queued_bytes() const;

  // A hook waiting for the queue to drain; dropping it withdraws the hook.
  class RoomWatch {
   public:
    RoomWatch() = default;
    RoomWatch(RoomWatch&& other) noexcept : writer_(std::exchange(other.writer_, nullptr)), id_(other.id_) {}
    RoomWatch& operator=(RoomWatch&&) = delete;
    RoomWatch(const RoomWatch&) = delete;
    // Once this returns, the hook is not running and never will.
    ~RoomWatch();

   private:
    friend class ConnWriter;
    RoomWatch(ConnWriter* writer, std::uint64_t id) : writer_(writer), id_(id) {}
    ConnWriter* writer_ = nullptr;
    std::uint64_t id_ = 0;
  };
  // Runs `hook` once the queue holds less than `below` bytes or the writer is broken, for a
  // caller that must not block until the brain read (a coroutine on a network-host worker): on the
  // writer's thread, or at once on the caller's when that is already so. The hook follows the
  // rules of a WrittenHook and must not wait. The watch must go before the writer.
  [[nodiscard]] RoomWatch watch_room(std::size_t below, std::function<void()> hook);

  // True once a frame missed the write bound, found the queue full, or the writer was shut down.
  bool broken() const { return broken_.load(std::memory_order_acquire); }

  // The last time the brain was seen to read: the socket took bytes of a write, or the writer
  // began to hold bytes for it (the start the write bound counts from); now while it holds
  // none, since then nothing waits for the brain. A brain that reads slowly but steadily keeps
  // this moving however large a frame it is in the middle of, so a bound on a subscriber's
  // queue can tell it from one that reads nothing (the controller's stall rule).
  std::chrono::steady_clock::time_point last_progress() const EXCLUDES(mutex_);

  // Marks the writer broken and shuts the socket down in both directions, so the reading half
  // of the connection sees its end and a write in progress fails at once. Queued and later
  // frames are dropped. Idempotent; never waits.
  void shut_down();

  // The end of the connection: refuses further frames, waits until what is queued was written
  // (each write still within the write bound) or the writer broke, then shuts down.
  void shut_down_after_queued();

 private:
  // What the writer's thread does next: end, write what is queued, or pull from its feeds first.
  enum class Work : std::uint8_t { End, Write, Pull };
  struct Place;

  bool enqueue(base::Bytes frame, WrittenHook on_written);
  void run(const std::stop_token& stop);
  // Pauses after feed output (FEED_PACE), then waits for frames, a feed's wake-up or the end;
  // with a write in progress it does not wait.
  Work next_work(const std::stop_token& stop, FeedSet::Pulled& pulled, bool writing) EXCLUDES(mutex_);
  // What a pull may give: the queue's room below ROOM_BYTES, or the pacer's piece if more.
  std::size_t pull_room(std::size_t piece) const EXCLUDES(mutex_);
  // Moves the next frames off the queue into the pacer's batch; false when there is nothing to
  // write.
  bool top_up(SocketPacer& pacer) EXCLUDES(mutex_);
  // Counts `n` written bytes off the queue and runs the room hooks that are due; false once broken.
  bool credit(std::size_t n, bool done) EXCLUDES(mutex_);
  // Queues what a feed gave; true while the queue still has room for more pulls.
  bool queue_pulled(FeedBatch batch) EXCLUDES(mutex_);
  // Whether an ordered feed's place is the first open one, and closing it.
  bool place_first(FeedOrder::Place place) const EXCLUDES(mutex_);
  void close_place(FeedOrder::Place place) EXCLUDES(mutex_);
  // Counts `n` more bytes as queued for the socket.
  void add_queued(std::size_t n) REQUIRES(mutex_);
  void break_writer();
  void run_due_room_hooks() EXCLUDES(room_hooks_running_, mutex_);
  void withdraw_room_hook(std::uint64_t id) EXCLUDES(room_hooks_running_, mutex_);

  struct RoomHook {
    std::uint64_t id;
    std::size_t below;
    std::function<void()> hook;
  };

  // Held while due room hooks run, and by a watch that withdraws its hook, so a withdrawn hook
  // is never running.
  base::Mutex room_hooks_running_ ACQUIRED_BEFORE(mutex_){base::lock_rank::CONN_WRITER_ROOM_HOOKS};
  // The feeds the writer's thread pulls; their lock comes before the queue's.
  FeedSet feeds_;
  mutable base::Mutex mutex_{base::lock_rank::CONN_WRITER};
  std::condition_variable_any wake_;  // frames queued, or stop
  std::condition_variable drained_;   // bytes written, or broken
  std::deque<OutFrame> queue_ GUARDED_BY(mutex_);
  std::size_t queued_bytes_ GUARDED_BY(mutex_) = 0;  // queued plus being written
  // While queued_bytes_ is not 0: when it last rose from 0, or the socket last took bytes.
  std::chrono::steady_clock::time_point progress_at_ GUARDED_BY(mutex_);
  // The ordered feeds not yet through their boundaries and the frames sent behind them.
  FeedOrder order_ GUARDED_BY(mutex_);
  bool closing_ GUARDED_BY(mutex_) = false;
  bool writing_ GUARDED_BY(mutex_) = false;  // the writer's thread holds a batch
  // Set by a feed's producer, cleared by the writer's thread as it pulls; also set by that thread
  // itself while it pauses, so producers do not wake a thread that pulls after the pause anyway.
  std::atomic<bool> feeds_woken_{false};
  std::vector<RoomHook> room_hooks_ GUARDED_BY(mutex_);
  std::uint64_t next_room_hook_ GUARDED_BY(mutex_) = 0;
  platform::LocalStream socket_;
  std::chrono::milliseconds write_bound_;
  std::atomic<bool> broken_{false};
  std::jthread thread_;  // last: started once everything it uses exists, joined first
};

using ConnWriterHandle = std::shared_ptr<ConnWriter>;

// Connections are the same when their handles point at the same writer.
inline bool same_writer(const ConnWriterHandle& a, const ConnWriterHandle& b) {
  return a != nullptr && a.get() == b.get();
}

inline ConnWriterHandle make_conn_writer(
    platform::LocalStream socket, std::chrono::milliseconds write_bound = ConnWriter::DEFAULT_WRITE_BOUND) {
  return std::make_shared<ConnWriter>(std::move(socket), write_bound);
}

// The frame an envelope travels in: a 4-byte big-endian length, then its JSON text.
base::Result<base::Bytes> encode_envelope_frame(const Envelope& envelope);

}  // namespace orv::ipc
