/*
 * Opens local sockets, bounds how long a server read may wait, and builds and checks the hello. A
 * BoundedReader moves between two states: between frames only the caller's deadline counts, and
 * from a frame's first byte the frame's own bound counts too. read_some makes that switch itself,
 * while the caller must return to the first state with begin_frame before each new frame.
 */
#include "ipc/transport.hpp"

#include <algorithm>

#include "platform/fd_io.hpp"
#include "platform/fd_wait.hpp"

namespace orv::ipc {

namespace transport {

base::Result<platform::LocalListener> listen(std::string_view name) {
  return platform::LocalListener::bind(name);
}

base::Result<platform::LocalStream> connect(std::string_view name) { return platform::local_connect(name); }

}  // namespace transport

void BoundedReader::begin_held_frame() {
  between_frames_ = false;
  // The end is fixed once per frame, so bytes that trickle in later do not extend it.
  frame_ends_ = std::chrono::steady_clock::now() + frame_bound_;
}

void BoundedReader::note_first_byte() {
  if (between_frames_) begin_held_frame();
}

std::optional<std::chrono::steady_clock::time_point> BoundedReader::deadline() const {
  if (between_frames_) return deadline_;
  return deadline_ ? std::min(*deadline_, frame_ends_) : frame_ends_;
}

base::Result<std::size_t> BoundedReader::read_some(std::span<std::uint8_t> buf) {
  using Clock = std::chrono::steady_clock;
  // With no bound of either kind, a plain blocking read is enough.
  if (between_frames_ && !deadline_) {
    ORV_TRY_ASSIGN(std::size_t n, stream_.read_some(buf));
    if (n > 0) note_first_byte();
    return n;
  }
  // What has already arrived is taken without a wait; poll runs only when the socket is empty.
  for (;;) {
    ORV_TRY_ASSIGN(auto n, stream_.try_read_some(buf));
    if (n) {
      if (*n > 0) note_first_byte();
      return *n;
    }
    // There is a value here: the branch above took the one case in which deadline() is empty.
    const auto until = *deadline();
    // The cast drops fractions: 5.7 ms left counts as 5 and is waited for as 6, while less than 1
    // ms left is already overdue.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return overdue();
    // Waits of at most 60 s at a time; the loop recomputes what is left.
    const std::chrono::milliseconds wait(std::min<long long>(left.count() + 1, 60000));
    ORV_TRY_ASSIGN(auto ended, platform::wait_for(stream_.fd(), platform::Readiness::Readable, wait));
    // A timeout may only mean that the 60 s slice ended. With 150 s left the loop waits about 60,
    // 60 and 30 s before it gives up.
    if (ended == platform::WaitEnd::TimedOut && Clock::now() >= until) return overdue();
  }
}

base::Error BoundedReader::overdue() const {
  return base::Error{base::ErrorKind::TimedOut,
                     between_frames_ ? "no hello in time" : "a frame stopped arriving part-way"};
}

std::size_t BoundedReader::bytes_ready() const { return platform::bytes_ready(stream_.fd()); }

bool BoundedReader::quiet_for(std::chrono::milliseconds wait) const {
  auto ended = platform::wait_for(stream_.fd(), platform::Readiness::Readable, wait);
  return !ended.ok() || *ended != platform::WaitEnd::Ready;
}

bool BoundedReader::peer_gone(std::size_t needed) const {
  // Unread bytes still count after the peer ended: with 10 needed, 6 unread give true and 10 give
  // false.
  return platform::peer_ended(stream_.fd()) && platform::bytes_ready(stream_.fd()) < needed;
}

Envelope hello_envelope(Role role) { return Envelope::make("hello", base::write_json(Hello::make(role))); }

base::Result<Hello> check_hello_envelope(const Envelope& envelope, Role expected) {
  if (envelope.kind != "hello") return base::invalid_data("expected hello frame, got kind " + envelope.kind);
  ORV_TRY_ASSIGN(Hello hello, base::read_json<Hello>(envelope.payload));
  ORV_TRY(check_hello(hello, expected));
  return hello;
}

}  // namespace orv::ipc
