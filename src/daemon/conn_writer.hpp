#pragma once
// The writing half of one IPC connection, shared by every thread that talks to that brain.
//
// The connection's command loop, the session forwarders, the exit watcher and the network host's
// pumps all write into the same connection. Each frame is written whole under one mutex, so
// frames never interleave. A brain that stops reading must not freeze the writers: a frame that
// cannot be written within the write bound marks the writer broken, every later frame is dropped
// and the socket is shut down, so the command loop's next read fails and the connection's
// clean-up runs. Write errors are never reported to the writer's callers beyond a boolean; the
// command loop notices a dead connection at its next read.
//
// Connections are recognised by the identity of their shared handle, never by contents:
//   if (same_writer(slot.writer, caller)) ...

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/local_socket.hpp"

namespace orv::daemon {

struct Envelope;

// Frames above this body length are refused by the codec, so the writer drops them too.
inline constexpr std::size_t kMaxWriterFrameBody = 16u * 1024u * 1024u;

class ConnWriter {
 public:
  static constexpr std::chrono::milliseconds kDefaultWriteBound{10000};

  // `socket` is the connection's send half (a clone of the stream the command loop reads).
  // `write_bound` is the time one frame may take.
  explicit ConnWriter(platform::LocalStream socket, std::chrono::milliseconds write_bound = kDefaultWriteBound);
  ~ConnWriter();
  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  // Encodes and writes one envelope as one frame. True when the whole frame went out; false
  // when it was dropped (broken writer, oversized, write error, write bound elapsed).
  bool send(const Envelope& envelope);

  // Writes one already encoded frame (length prefix included) under the lock.
  bool send_frame(base::ByteView frame);

  // Like send_frame, but checks `still_wanted()` under the writer's lock first and drops the
  // frame when it answers false. The check must take no lock of its own: the writer's lock is
  // the innermost of the system.
  template <class Check>
  bool send_frame_if(base::ByteView frame, Check&& still_wanted) {
    std::lock_guard lock(mutex_);
    if (!still_wanted()) return false;
    return write_locked(frame);
  }

  // True once a frame missed the write bound or the writer was shut down.
  bool broken() const { return broken_.load(std::memory_order_acquire); }

  // Marks the writer broken and shuts the socket down in both directions, so the reading half
  // of the connection sees its end and a frame being written fails at once. Later frames are
  // dropped. Idempotent; does not wait for the writer's lock.
  void shut_down();

 private:
  bool write_locked(base::ByteView frame);  // caller holds mutex_
  void break_locked();

  std::mutex mutex_;
  platform::LocalStream socket_;
  std::chrono::milliseconds write_bound_;
  std::atomic<bool> broken_{false};
};

using ConnWriterHandle = std::shared_ptr<ConnWriter>;

// Connections are the same when their handles point at the same writer.
inline bool same_writer(const ConnWriterHandle& a, const ConnWriterHandle& b) {
  return a != nullptr && a.get() == b.get();
}

inline ConnWriterHandle make_conn_writer(platform::LocalStream socket,
                                         std::chrono::milliseconds write_bound = ConnWriter::kDefaultWriteBound) {
  return std::make_shared<ConnWriter>(std::move(socket), write_bound);
}

// The frame an envelope travels in: a 4-byte big-endian length, then its JSON text.
base::Result<base::Bytes> encode_envelope_frame(const Envelope& envelope);

}  // namespace orv::daemon
