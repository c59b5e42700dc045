#include "daemon/conn_writer.hpp"

#include "daemon/codec.hpp"
#include "daemon/frame.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace orv::daemon {

ConnWriter::ConnWriter(platform::LocalStream socket, std::chrono::milliseconds write_bound)
    : socket_(std::move(socket)), write_bound_(write_bound) {}

ConnWriter::~ConnWriter() = default;

base::Result<base::Bytes> encode_envelope_frame(const Envelope& envelope) {
  ORV_TRY_ASSIGN(std::string body, encode_envelope(envelope));
  if (body.size() > MAX_FRAME_LEN) return frame_too_large(body.size());
  const auto length = static_cast<std::uint32_t>(body.size());
  base::Bytes frame{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                    static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

bool ConnWriter::send(const Envelope& envelope) {
  // Encoded before the lock is taken, so the lock covers only the write.
  auto frame = encode_envelope_frame(envelope);
  if (!frame.ok()) return false;
  return send_frame(*frame);
}

bool ConnWriter::send_frame(base::ByteView frame) {
  std::lock_guard lock(mutex_);
  return write_locked(frame);
}

void ConnWriter::shut_down() {
  // Without the lock: a writer blocked on this socket must not hold up the shutdown, which is
  // what wakes it.
  break_locked();
}

void ConnWriter::break_locked() {  // shutdown(2) is safe beside a concurrent send
  if (broken_.exchange(true, std::memory_order_acq_rel)) return;
  // Both directions: the command loop reading this socket then sees its end and cleans up.
  if (socket_.valid()) socket_.shutdown();
}

bool ConnWriter::write_locked(base::ByteView frame) {
  if (broken_.load(std::memory_order_acquire) || !socket_.valid()) return false;
  if (frame.size() < 4 || frame.size() - 4 > kMaxWriterFrameBody) return false;

  // Each send is non-blocking on its own (the descriptor's flags are shared with the reading
  // half and stay blocking); waiting happens in poll, so the bound covers the whole frame.
  const auto deadline = std::chrono::steady_clock::now() + write_bound_;
  std::size_t done = 0;
  while (done < frame.size()) {
    if (broken_.load(std::memory_order_acquire)) return false;
    ssize_t n = ::send(socket_.fd(), frame.data() + done, frame.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // A half-written frame leaves the stream unusable anyway; dropping the connection is
        // the only way to keep the other writers moving.
        break_locked();
        return false;
      }
      pollfd pfd{socket_.fd(), POLLOUT, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
      if (ready < 0 && errno != EINTR) {
        break_locked();
        return false;
      }
      continue;
    }
    // The peer is gone or the socket failed. Nobody is told; shutting the socket down makes
    // sure the command loop finds out at its next read even after a partial frame.
    break_locked();
    return false;
  }
  return true;
}

}  // namespace orv::daemon
