#pragma once
// How a connection writer hands its frames to a brain's socket: a batch of frames taken off the
// writer's queue, written in writes of SOCKET_WRITE_BYTES (many in one sendmmsg call), each step
// handing the socket about what the brain read between two looks (its piece).
//
// A local socket frees a write's room only once the brain has read all of it, and a large write
// is held there in buffers of up to about 36 KiB, so a large write to a brain that reads a little
// at a time makes no progress for as long as that brain takes to read all of it, however steadily
// it reads. Writes of 4 KiB free room every few KB the brain reads, whatever it read before. The
// piece follows what the socket took after its last wait, halved, between MIN_WRITE_PIECE and
// MAX_WRITE_PIECE, and grows while whole batches go without a wait; the writer also lets its feeds
// give about a piece (a brain that reads a little at a time takes a little more with each read,
// one that reads fast gets whole batches). Each send is non-blocking on its own (the descriptor's
// flags are shared with the reading half and stay blocking); waiting happens in poll, and the
// write bound restarts with every byte the socket takes.
//
//   SocketPacer pacer(socket, write_bound);
//   { lock; pacer.take(queue); }           // frames off the writer's queue, up to the batch bounds
//   if (!pacer.step(credit)) break_writer();

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

#include "base/bytes.hpp"
#include "platform/local_socket.hpp"

namespace orv::ipc {

// A frame on its way to the socket: its bytes (length prefix included), how many of them went
// already, and what runs once the last one went.
struct OutFrame {
  base::Bytes frame;
  std::size_t offset = 0;
  std::function<void()> on_written;
};

class SocketPacer {
 public:
  // The most one write to the socket holds: the socket frees a write's room only once the brain
  // has read all of it, so a brain reading 2 KB/s frees room every two seconds.
  static constexpr std::size_t SOCKET_WRITE_BYTES = 4u * 1024u;
  // The least and the most one step hands the socket.
  static constexpr std::size_t MIN_WRITE_PIECE = 4u * 1024u;
  static constexpr std::size_t MAX_WRITE_PIECE = 256u * 1024u;
  static_assert(MIN_WRITE_PIECE % SOCKET_WRITE_BYTES == 0 && MAX_WRITE_PIECE % SOCKET_WRITE_BYTES == 0);
  // How long a step waits for the socket before it tries again, at first and at most.
  static constexpr std::chrono::milliseconds MIN_WRITE_RETRY{10};
  static constexpr std::chrono::milliseconds MAX_WRITE_RETRY{250};
  // A batch holds at most this many frames or bytes, so the hooks of the frames at its front run
  // soon and it does not hold a large part of the writer's queue as "in flight".
  static constexpr std::size_t BATCH_FRAMES = 256;
  static constexpr std::size_t BATCH_BYTES = 1024u * 1024u;

  // Told each time the socket took `n` bytes of the batch, and whether the batch is all written
  // now; false stops the step as a failure (the writer broke meanwhile).
  using Credit = std::function<bool(std::size_t n, bool done)>;

  // `socket` outlives the pacer; `write_bound` is the time a step may go without any byte taken.
  SocketPacer(platform::LocalStream& socket, std::chrono::milliseconds write_bound)
      : socket_(socket), write_bound_(write_bound) {}

  // Moves frames off the front of `queue` behind what the batch still holds, up to the batch's
  // bounds; false when the batch is empty then. A new batch starts the write bound.
  bool take(std::deque<OutFrame>& queue);
  // Writes what the socket takes now, a piece at a time; once it is full, waits (within the write
  // bound) only if nothing was taken in this step, so the room a step freed goes to the writer's
  // feeds before the next. False when the connection failed or missed the write bound; the
  // batch's first frame may then be written in part.
  bool step(const Credit& credit);

  bool empty() const { return batch_.empty(); }
  // What one step hands the socket at most; a pull of the writer's feeds may give as much.
  std::size_t piece() const { return piece_; }
  const std::deque<OutFrame>& batch() const { return batch_; }

  // The parts of `batch` one step of `piece` bytes hands the socket: whole socket writes unless
  // the batch ends within the piece.
  static void step_parts(const std::deque<OutFrame>& batch, std::size_t piece,
                         std::vector<base::ByteView>& parts);
  // Counts `n` bytes off the batch, running the hooks of the frames now whole on the socket.
  static void count_written(std::deque<OutFrame>& batch, std::size_t n);

 private:
  platform::LocalStream& socket_;
  std::chrono::milliseconds write_bound_;
  std::deque<OutFrame> batch_;
  // The batch's start, then each byte the socket took: what the write bound counts from.
  std::chrono::steady_clock::time_point last_progress_;
  std::size_t piece_ = MIN_WRITE_PIECE;
  // What the socket took since it was last found full.
  std::size_t burst_ = 0;
  // The socket was found full since the batch before.
  bool blocked_ = false;
  // How long the next wait for the socket lasts before the pacer tries again.
  std::chrono::milliseconds retry_ = MIN_WRITE_RETRY;
};

}  // namespace orv::ipc
