#pragma once
// The records of one broker session: the table entry, the shared session state with its output
// ring and subscribers, the subscriber slots and the session's input queue.
//
// Locks: the sessions table before a session; a session before its ring, its subscribers' queues
// and their connection writers (to hand over, take back or wake a feed). A writer's thread runs
// a feed under the writer's feeds lock, and the feed takes its queue's lock and the ring's, never
// a session's.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/guarded.hpp"
#include "base/mutex.hpp"
#include "base/owned_thread.hpp"
#include "base/queue.hpp"
#include "broker/info_mirror.hpp"
#include "broker/output_ring.hpp"
#include "ipc/conn_writer.hpp"
#include "ipc/frame.hpp"
#include "ipc/output_frame.hpp"
#include "term/pty.hpp"
#include "term/reader.hpp"

namespace orv::broker {

inline constexpr std::size_t CONTROLLER_QUEUE_CAPACITY = 4096;
inline constexpr std::size_t VIEWER_QUEUE_CAPACITY = 256;
inline constexpr std::size_t VIEWER_CAP = 32;
inline constexpr std::chrono::seconds CONTROLLER_STALL{5};
inline constexpr std::uint64_t DEFAULT_INPUT_QUEUE_DEPTH = 4096;

// An "output" chunk in a controller's queue; its delivery advances the session's resume cursor.
// The queue refers to the ring's entry and does not keep it alive, so a controller's backlog
// never holds output the ring no longer holds; the feed takes the chunk with
// `take_controller_output` as it leaves the queue, under the queue's lock, so a chunk the ring
// lets go once the queue has room again still reaches it. A chunk that left the ring while
// queued is lost for the controller like one its full queue refused (with a queue no longer than
// the ring, that controller has already had one refused). The feed builds the "output" frame,
// so the session's reader does not spend its time on base64. `shared` is the frame offered to
// the viewers, if any: while a viewer still holds it the feed writes it instead of encoding the
// chunk again. Every other event reaches a controller past its queue: "displaced" straight
// through its writer, "exit" as its feed's last frame.
struct ControllerOutput {
  std::uint64_t seq = 0;
  std::weak_ptr<const base::Bytes> queued;
  ipc::OutputChunk taken;  // empty until taken off the queue, and when the ring had let it go
  std::weak_ptr<const ipc::QueuedFrame> shared;
};

// What a controller's feed applies to each item as it leaves the queue.
inline void take_controller_output(ControllerOutput& out) { out.taken = out.queued.lock(); }

// The frame each feed of a session writes last, once its queue is closed and drained: "exit",
// set by the exit watcher before it closes the queues; empty while the program runs, and for
// good when its end could not be told.
using LastFrame = base::Guarded<base::Bytes>;

// A subscriber's slot holds its queue's sending half and names its feed, which its connection
// writer's thread runs and which holds the receiving half. Withdrawing a subscriber takes its
// feed back from the writer (ConnWriter::remove_feed), which drops the queue, the replay and
// the ring's chunks at once; the session's end only closes the queue and wakes the writer, so
// the feed drains what is left, writes the last frame and ends.
struct ControllerSlot {
  base::QueueSender<ControllerOutput> queue;
  std::optional<std::string> by;
  std::chrono::steady_clock::time_point last_ok;  // when a message last entered the queue
  ipc::ConnWriterHandle writer;
  std::optional<ipc::ConnWriter::FeedId> feed;  // none when the writer refused it
};

// A viewer's queue carries each event's frame, encoded once and shared by every viewer.
struct ViewerSlot {
  base::QueueSender<ipc::SharedFrame> queue;
  ipc::ConnWriterHandle writer;
  std::optional<ipc::ConnWriter::FeedId> feed;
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
  base::Mutex mutex_;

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
  // Shared with the feeds, which read their replays from it and keep it, and so the chunks their
  // queues refer to, alive after the session is gone.
  std::shared_ptr<OutputRing> ring;
  std::shared_ptr<LastFrame> last_frame = std::make_shared<LastFrame>();
  std::uint64_t next_viewer_id GUARDED_BY(mutex_) = 0;
  std::uint16_t rows GUARDED_BY(mutex_) = 0;
  std::uint16_t cols GUARDED_BY(mutex_) = 0;
  InfoMirror info GUARDED_BY(mutex_);  // info.json changes noted under the lock, written after it
};

using SessionHandle = std::shared_ptr<Session>;

// The session's single path for input into its terminal: a bounded queue of chunks drained by
// one writer thread, which the queue owns: the last holder of the queue closes it and joins the
// writer.
struct InputQueue {
  base::QueueSender<base::Bytes> sender;
  std::string endpoint;
  std::atomic<bool> backpressure{false};
  base::OwnedThread writer;  // last: joined while the queue's fields still exist
};

struct Translator;

// The fields are in the order spawn starts their threads (input writer, output reader,
// translation child, exit watcher), so dropping an entry joins them in the reverse order.
struct SessionEntry {
  std::string endpoint;
  std::shared_ptr<term::PtySession> pty;
  std::shared_ptr<InputQueue> input;
  std::optional<term::ReaderHandle> reader;
  SessionHandle session;
  std::shared_ptr<Translator> translator;  // null without a translation child
  base::OwnedThread exit_watcher;
};

// The broker's sessions by id. Its lock comes before any session's, and is held only while an
// entry is looked up, added or taken out: never while a session's lock is waited for.
class SessionsTable {
 public:
  // Runs `f(entries)` under the table's lock and returns what it returns.
  template <class F>
  decltype(auto) with_entries(F&& f) EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    return std::forward<F>(f)(entries_);
  }

 private:
  base::Mutex mutex_;
  std::map<std::uint64_t, SessionEntry> entries_ GUARDED_BY(mutex_);
};

}  // namespace orv::broker
