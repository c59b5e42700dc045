#pragma once
// The writing half of one IPC connection, shared by every thread that talks to that brain.
//
// The connection's command loop, the session forwarders, the exit watcher and the network host's
// pumps all hand frames to the same connection. None of them waits for the socket: a frame with
// nothing queued ahead of it gets one write that cannot block, and whatever the socket does not
// take at once goes whole on the writer's queue, which the writer's own thread writes out in
// order. Frames never interleave, and no thread that serves other brains ever waits on this
// brain's socket. A brain
// that stops reading must not pin memory or threads: a frame offered to a full queue, or a write
// that makes no progress within the write bound, marks the writer broken, every queued and later
// frame is dropped and the socket is shut down, so the command loop's next read fails and the
// connection's clean-up runs. Write errors are never reported to the writer's callers beyond a
// boolean; the command loop notices a dead connection at its next read.
//
// A thread that feeds this one connection alone and has more to give than a brain reads (a
// session's forwarder) calls wait_for_room() between frames, so the queue keeps room for replies
// and events and a fast program does not break a brain that reads, only more slowly.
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
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/mutex.hpp"
#include "base/result.hpp"
#include "base/thread_safety.hpp"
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
  // wait_for_room() returns once the queue holds less than this: about what the socket itself
  // holds, so a forwarder runs as far ahead of its brain as it did when it wrote itself, and a
  // stalled one stops taking from its own queue soon.
  static constexpr std::size_t ROOM_BYTES = 256u * 1024u;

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

  // Like send_frame, but asks `still_wanted()` under the queue's lock first and drops the frame
  // when it answers false. The check must take no lock of its own.
  template <class Check>
  bool send_frame_if(base::Bytes frame, Check&& still_wanted, WrittenHook on_written = {}) {
    return enqueue(std::move(frame), std::move(on_written), [&] { return still_wanted(); });
  }

  // Waits until the queue holds less than ROOM_BYTES (true) or the writer is broken (false).
  bool wait_for_room();

  // Bytes queued and not yet written.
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
  // caller that must not block on wait_for_room (a coroutine on a network-host worker): on the
  // writer's thread, or at once on the caller's when that is already so. The hook follows the
  // rules of a WrittenHook and must not wait. The watch must go before the writer.
  [[nodiscard]] RoomWatch watch_room(std::size_t below, std::function<void()> hook);

  // True once a frame missed the write bound, found the queue full, or the writer was shut down.
  bool broken() const { return broken_.load(std::memory_order_acquire); }

  // Marks the writer broken and shuts the socket down in both directions, so the reading half
  // of the connection sees its end and a write in progress fails at once. Queued and later
  // frames are dropped. Idempotent; never waits.
  void shut_down();

  // The end of the connection: refuses further frames, waits until what is queued was written
  // (each write still within the write bound) or the writer broke, then shuts down.
  void shut_down_after_queued();

 private:
  struct Item {
    base::Bytes frame;
    std::size_t offset = 0;  // bytes of it already written
    WrittenHook on_written;
  };

  bool enqueue(base::Bytes frame, WrittenHook on_written, const std::function<bool()>& still_wanted);
  void run(const std::stop_token& stop);
  bool write_items(std::deque<Item>& items);  // on the writer's thread, without the lock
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
  base::Mutex room_hooks_running_ ACQUIRED_BEFORE(mutex_);
  mutable base::Mutex mutex_;
  std::condition_variable_any wake_;  // frames queued, or stop
  std::condition_variable drained_;   // bytes written, or broken
  std::deque<Item> queue_ GUARDED_BY(mutex_);
  std::size_t queued_bytes_ GUARDED_BY(mutex_) = 0;  // queued plus being written
  bool closing_ GUARDED_BY(mutex_) = false;
  bool writing_ GUARDED_BY(mutex_) = false;  // the writer's thread holds a batch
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
