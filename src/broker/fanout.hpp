#pragma once
// The fan-out of a session's output to its subscribers, the controller and up to VIEWER_CAP
// viewers, with no thread of their own and no slow brain holding up the program.
//
// The session's output reader numbers each chunk and keeps it in the session's ring
// (OutputRing: at most its capacity of chunks, the oldest let go; seqs follow one another, so a
// seq's place is found at once and a replay is a cursor, never a copy), then offers it to every
// subscriber's bounded queue, all under the session's lock (SessionLock). The bytes are copied
// once, kept by the ring and shared by every queue: a viewer's queue carries the event's frame,
// encoded at most once for all viewers (ipc::QueuedFrame); a controller's keeps the chunk itself
// alive until it is delivered (ControllerOutput), so a controller inside the stall bound gets
// every chunk its queue took, whatever the ring let go meanwhile. A session's output then holds
// at most its ring and its controller's queue.
//
// A queue's receiving half is a feed (ipc::ConnWriter::add_feed) that the subscriber's
// connection writer pulls on its own thread, a batch of whole frames from each of its feeds in
// turn whenever its own queue has room. A controller's feed replays the ring from the seq it
// asked for, then takes its queue, and moves the session's resume cursor once a batch reached
// the socket; a viewer's gives "size" first, then the replay, then its queue. A feed never takes
// the session's lock: it holds its queue's receiving half, the ring (read under the ring's own
// lock) and the session's shared atomics and last frame, never the session or the writer, so a
// slow subscriber cannot stall the output reader.
//
// Whatever gives a subscriber's queue an item, or closes it, wakes that subscriber's writer
// (ConnWriter::wake_feeds). A queue that refuses an item applies its subscriber's bound: a viewer
// is evicted ("viewer_evicted"), a controller is let go once its queue is full and for
// CONTROLLER_STALL nothing entered it and its brain read nothing of its connection (the stall
// rule), or once its feed is gone. Whatever withdraws a subscriber (unsubscribe, the
// connection's end, a take-over or replacement, an eviction, the stall rule) takes its feed back
// from the writer (ConnWriter::remove_feed): its queue, its replay and the ring's chunks it held
// go at once, on the withdrawing thread, however slowly its brain reads, and what the feed
// already gave the writer is still written ahead of anything sent after. The
// session's end only closes the queues (end_subscriptions): each feed drains what is left,
// writes the session's last frame ("exit") and ends.
//
// Locks: the sessions table before a session; a session before its ring, its subscribers' queues
// and their connection writers (to hand over, take back or wake a feed). A writer's thread runs
// a feed under the writer's feeds lock, and the feed takes its queue's lock and the ring's, never
// a session's. Every function below that takes a Session runs with the session's lock held by
// the caller, as its annotation says.
//
//   {
//     SessionLock lock(*session);
//     attach_viewer(*session, writer, from_seq);  // "size", then the ring from from_seq
//   }
//   output_sink(session, chunk);                  // the reader: push_output, then any drop

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/guarded.hpp"
#include "base/mutex.hpp"
#include "base/queue.hpp"
#include "base/thread_safety.hpp"
#include "broker/info_mirror.hpp"
#include "ipc/conn_writer.hpp"
#include "ipc/output_frame.hpp"

namespace orv::broker {

inline constexpr std::size_t CONTROLLER_QUEUE_CAPACITY = 4096;
inline constexpr std::size_t VIEWER_QUEUE_CAPACITY = 256;
inline constexpr std::size_t VIEWER_CAP = 32;
inline constexpr std::chrono::seconds CONTROLLER_STALL{5};

// A session's numbered output, oldest first. Shared by the session, which pushes under its own
// lock, and by its subscribers' feeds, which keep it (and so the chunks their queues refer to)
// alive after the session is gone. Its own lock guards its entries; it is held to push or to
// look one entry up, never while a chunk is encoded.
//
//   ring.push(seq, chunk);                          // under the session's lock
//   for (auto entry = ring.at_or_after(next); entry && entry->first < end;
//        entry = ring.at_or_after(entry->first + 1)) ...
class OutputRing {
 public:
  using Entry = std::pair<std::uint64_t, ipc::OutputChunk>;

  explicit OutputRing(std::size_t capacity) : capacity_(capacity) {}
  OutputRing(const OutputRing&) = delete;
  OutputRing& operator=(const OutputRing&) = delete;

  // Appends the chunk numbered `seq` (one above the last pushed) and lets the oldest go while
  // the ring holds more than its capacity.
  void push(std::uint64_t seq, ipc::OutputChunk chunk) EXCLUDES(mutex_);

  // The entry numbered `seq`, or the oldest one held when the ring has let `seq` go already;
  // none when nothing from `seq` on is held.
  std::optional<Entry> at_or_after(std::uint64_t seq) const EXCLUDES(mutex_);

  std::size_t size() const EXCLUDES(mutex_);
  // A copy of every entry, oldest first.
  std::vector<Entry> entries() const EXCLUDES(mutex_);

 private:
  const std::size_t capacity_;
  mutable base::Mutex mutex_{base::lock_rank::OUTPUT_RING};
  std::deque<Entry> entries_ GUARDED_BY(mutex_);
};

// An "output" chunk in a controller's queue; its delivery advances the session's resume cursor.
// The queue keeps the chunk alive until the feed has written it: a controller that pauses inside
// the stall bound loses nothing its queue took, even once the ring has let the chunk go, and the
// queue's bound (CONTROLLER_QUEUE_CAPACITY) is what that costs at most beside the ring. The feed
// builds the "output" frame, so the session's reader does not spend its time on base64. `shared`
// is the frame offered to the viewers, if any: while a viewer still holds it the feed writes it
// instead of encoding the chunk again. Every other event reaches a controller past its queue:
// "displaced" straight through its writer, "exit" as its feed's last frame.
struct ControllerOutput {
  std::uint64_t seq = 0;
  ipc::OutputChunk chunk;
  std::weak_ptr<const ipc::QueuedFrame> shared;
};

// The frame each feed of a session writes last, once its queue is closed and drained: "exit",
// set by the exit watcher before it closes the queues; empty while the program runs, and for
// good when its end could not be told.
using LastFrame = base::Guarded<base::Bytes>;

// A subscriber's slot holds its queue's sending half and names its feed, which holds the
// receiving half.
struct ControllerSlot {
  base::QueueSender<ControllerOutput> queue;
  std::optional<std::string> by;
  // When a message last entered the queue; the stall rule also counts from the last time the
  // brain read (ConnWriter::last_progress).
  std::chrono::steady_clock::time_point last_ok;
  ipc::ConnWriterHandle writer;
  std::optional<ipc::FeedId> feed;  // none when the writer refused it
};

// A viewer's queue carries each event's frame, encoded once and shared by every viewer.
struct ViewerSlot {
  base::QueueSender<ipc::SharedFrame> queue;
  ipc::ConnWriterHandle writer;
  std::optional<ipc::FeedId> feed;
};

class SessionLock;

// The state of one session. The fields marked GUARDED_BY are read and changed only under the
// session's lock (SessionLock); the shared atomics, the ring (under its own lock) and the last
// frame are read by the feeds without it.
struct Session {
  Session(std::uint64_t id, std::size_t capacity, std::string endpoint_name, std::uint16_t rows_,
          std::uint16_t cols_)
      : endpoint(std::move(endpoint_name)),
        session_id(id),
        ring_capacity(capacity),
        ring(std::make_shared<OutputRing>(capacity)),
        rows(rows_),
        cols(cols_) {}
  // Wakes the subscribers' writers as their queues close, so each feed drains what is left,
  // ends, and lets go of the ring.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Names the session's lock in the annotations of the functions that run under it; the lock
  // itself is taken only by SessionLock.
  const base::Mutex& capability() const RETURN_CAPABILITY(mutex_) { return mutex_; }

 private:
  friend class SessionLock;
  base::Mutex mutex_{base::lock_rank::SESSION};

 public:
  std::optional<ControllerSlot> controller GUARDED_BY(mutex_);
  std::string endpoint;
  std::shared_ptr<std::atomic<std::uint64_t>> controller_generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::map<std::uint64_t, ViewerSlot> viewers GUARDED_BY(mutex_);
  std::shared_ptr<std::atomic<std::uint64_t>> resume_seq = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t session_id = 0;
  std::uint64_t next_seq GUARDED_BY(mutex_) = 0;
  std::size_t ring_capacity = 4096;
  // Shared with the feeds, which read their replays from it and keep it alive after the session
  // is gone.
  std::shared_ptr<OutputRing> ring;
  std::shared_ptr<LastFrame> last_frame = std::make_shared<LastFrame>();
  std::uint64_t next_viewer_id GUARDED_BY(mutex_) = 0;
  std::uint16_t rows GUARDED_BY(mutex_) = 0;
  std::uint16_t cols GUARDED_BY(mutex_) = 0;
  InfoMirror info GUARDED_BY(mutex_);  // info.json changes noted under the lock, written after it
};

using SessionHandle = std::shared_ptr<Session>;

// Makes the connection the controller, replacing any other without a word to it, and replays
// the ring from `from_seq` to it.
void attach_subscriber(Session& session, const ipc::ConnWriterHandle& writer,
                       const std::optional<std::string>& by, std::uint64_t from_seq)
    REQUIRES(session.capability());

// Adds a viewer; its first event is "size", then the ring from `from_seq`.
void attach_viewer(Session& session, const ipc::ConnWriterHandle& writer, std::uint64_t from_seq)
    REQUIRES(session.capability());

// Numbers one output chunk, keeps it in the ring and offers it to every subscriber. Returns the
// controller generation to drop when the controller's queue refused the chunk for good (its
// feed is gone, or it has been full since the stall bound).
std::optional<std::uint64_t> push_output(Session& session, base::ByteView bytes)
    REQUIRES(session.capability());
// The same for a chunk already copied out of the reader's buffer (done before taking the
// session's lock, so the lock is held for the bookkeeping only).
std::optional<std::uint64_t> push_output(Session& session, ipc::OutputChunk chunk)
    REQUIRES(session.capability());

void drop_controller_if_current(Session& session, std::uint64_t generation) REQUIRES(session.capability());
void drop_controller(Session& session) REQUIRES(session.capability());
// Lets the controller go without touching info.json: its feed, with what it still held, is
// taken back from its writer at once.
void drop_controller_slot(Session& session) REQUIRES(session.capability());

// Removes the connection as controller and as every viewer it holds, their feeds at once.
void detach_connection(Session& session, const ipc::ConnWriterHandle& writer) REQUIRES(session.capability());

// Offers "size" to every viewer (not the controller) and evicts those that refuse it.
void set_size(Session& session, std::uint16_t rows, std::uint16_t cols) REQUIRES(session.capability());

// The controller's writer first, then each viewer's.
std::vector<ipc::ConnWriterHandle> subscriber_writers(const Session& session) REQUIRES(session.capability());

bool is_controller(const Session& session, const ipc::ConnWriterHandle& writer)
    REQUIRES(session.capability());
std::optional<std::string> controller_by(const Session& session) REQUIRES(session.capability());

// The end of the session's program: `last_frame` ("exit") becomes the last frame of every
// subscriber, written by its feed after everything its queue holds, and the subscribers still
// attached are let go (info.json is left as it is). One that attaches before the session is gone
// gets it too, once the session is gone.
void end_subscriptions(Session& session, base::Bytes last_frame) REQUIRES(session.capability());

// Mirror the viewer count and the controller's name into the session's info.json (sessions
// without an endpoint have none; failures are ignored). Only noted here: the file is written
// once the session's mutex is released (SessionLock, broker/session_lock.hpp).
void publish_viewer_count(Session& session) REQUIRES(session.capability());
void set_driven_by(Session& session) REQUIRES(session.capability());

// The output sink of a session's reader thread: push_output, then the drop it asked for, in a
// second critical section so a controller that attached in between is left alone.
void output_sink(const SessionHandle& session, base::ByteView chunk);

}  // namespace orv::broker
