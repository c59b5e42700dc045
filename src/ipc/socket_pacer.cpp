#include "ipc/socket_pacer.hpp"

#include <algorithm>
#include <utility>

#include "platform/fd_wait.hpp"

namespace orv::ipc {

bool SocketPacer::take(std::deque<OutFrame>& queue) {
  std::size_t bytes = 0;
  for (const OutFrame& out : batch_) bytes += out.frame.size() - out.offset;
  const bool started = !batch_.empty();
  while (!queue.empty() && batch_.size() < BATCH_FRAMES && (batch_.empty() || bytes < BATCH_BYTES)) {
    bytes += queue.front().frame.size() - queue.front().offset;
    batch_.push_back(std::move(queue.front()));
    queue.pop_front();
  }
  if (batch_.empty()) return false;
  // The bound counts from the batch's start, and from each byte the socket takes after.
  if (!started) last_progress_ = std::chrono::steady_clock::now();
  return true;
}

void SocketPacer::count_written(std::deque<OutFrame>& batch, std::size_t n) {
  // Frames whole on the socket leave the batch; their hooks run now, even if a later one fails.
  while (n > 0 && !batch.empty()) {
    OutFrame& front = batch.front();
    const std::size_t took = std::min(n, front.frame.size() - front.offset);
    front.offset += took;
    n -= took;
    if (front.offset < front.frame.size()) break;
    std::function<void()> hook = std::move(front.on_written);
    batch.pop_front();
    if (hook) hook();
  }
}

// Up to the piece, of whole socket writes unless it is the batch's end. The writer tops the batch
// up before each step, so a write shorter than SOCKET_WRITE_BYTES goes to the socket only when
// nothing more is queued after it: short writes cost the socket as much room as whole ones, and
// one at the head of a full socket frees too little when the brain reads it to let the next in.
void SocketPacer::step_parts(const std::deque<OutFrame>& batch, std::size_t piece,
                             std::vector<base::ByteView>& parts) {
  parts.clear();
  std::size_t room = piece;
  bool cut = false;  // the batch goes on past these parts
  for (const OutFrame& out : batch) {
    if (room == 0 || parts.size() == platform::LocalStream::MAX_WRITE_PARTS) {
      cut = true;
      break;
    }
    const base::ByteView left = base::ByteView(out.frame).subspan(out.offset);
    parts.push_back(left.first(std::min(left.size(), room)));
    cut = parts.back().size() < left.size();
    room -= parts.back().size();
  }
  if (!cut) return;
  const std::size_t total = piece - room;
  std::size_t excess = total % SOCKET_WRITE_BYTES;
  if (excess == total) return;  // less than one whole write: it goes as it is
  while (excess > 0) {
    const std::size_t drop = std::min(excess, parts.back().size());
    parts.back() = parts.back().first(parts.back().size() - drop);
    if (parts.back().empty()) parts.pop_back();
    excess -= drop;
  }
}

bool SocketPacer::step(const Credit& credit) {
  if (!socket_.valid()) return false;
  bool progressed = false;
  bool waited = false;
  std::vector<base::ByteView> parts;
  for (;;) {
    step_parts(batch_, piece_, parts);
    auto sent = socket_.try_write_parts(parts, SOCKET_WRITE_BYTES);
    // The peer is gone or the socket failed. Nobody is told; the writer shuts the socket down,
    // so the command loop finds out at its next read even after a partial frame.
    if (!sent.ok() || (*sent && **sent == 0)) return false;
    if (*sent) {
      const std::size_t n = **sent;
      count_written(batch_, n);
      burst_ += n;
      last_progress_ = std::chrono::steady_clock::now();
      retry_ = MIN_WRITE_RETRY;
      progressed = true;
      const bool done = batch_.empty();
      if (!credit(n, done)) return false;
      if (done) {
        if (!waited && !blocked_) piece_ = std::min(piece_ * 2, MAX_WRITE_PIECE);
        blocked_ = false;
        return true;
      }
      continue;
    }
    // Full. What it took since its last wait is what the brain frees between two looks.
    if (waited || blocked_) {
      piece_ = std::clamp(burst_ / 2, MIN_WRITE_PIECE, MAX_WRITE_PIECE);
      piece_ -= piece_ % SOCKET_WRITE_BYTES;
    }
    burst_ = 0;
    blocked_ = true;
    // The room this freed goes to the feeds before the writer waits again.
    if (progressed) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_progress_ + write_bound_ -
                                                                            std::chrono::steady_clock::now());
    // A half-written frame leaves the stream unusable anyway; dropping the connection is the
    // only way to let go of what is queued for it.
    if (left.count() <= 0) return false;
    // The socket shows itself writable only once three quarters of what it holds were read,
    // while a write succeeds as soon as one of its buffers was: so the pacer also tries again
    // after a short wait that grows while nothing is taken.
    const std::chrono::milliseconds wait(std::min<long long>(left.count() + 1, retry_.count()));
    if (!platform::wait_for(socket_.fd(), platform::Readiness::Writable, wait).ok()) return false;
    retry_ = std::min(retry_ * 2, MAX_WRITE_RETRY);
    waited = true;
  }
}

}  // namespace orv::ipc
