#pragma once
// The accept loop's answer to running short of descriptors, buffers, memory or threads: such a
// shortage passes when connections end, so the loop pauses and tries again instead of ending.
// The pause grows from 10 ms to 500 ms while shortages follow one another and starts over after
// a connection was served. One diagnostic line is written when an episode begins; an episode
// lasts until no shortage was met for five seconds, so a loop that alternates between a served
// connection and a shortage writes one line, not one per connection.
//
//   AcceptBackoff backoff;
//   if (is_accept_shortage(code)) { backoff.pause(error.message); continue; }
//   backoff.served();

#include <chrono>
#include <optional>
#include <string_view>

namespace orv::broker {

// EMFILE, ENFILE, ENOBUFS and ENOMEM: what accept fails with while the process or the system
// is short of a resource that ending connections gives back.
bool is_accept_shortage(int os_error);

class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds FIRST_PAUSE{10};
  static constexpr std::chrono::milliseconds LONGEST_PAUSE{500};
  static constexpr std::chrono::seconds EPISODE_GAP{5};

  // The pause the next shortage waits.
  std::chrono::milliseconds next_pause() const { return next_; }
  // True while shortages met less than EPISODE_GAP apart go on.
  bool in_episode(Clock::time_point now = Clock::now()) const {
    return last_shortage_ && now - *last_shortage_ < EPISODE_GAP;
  }

  // Records one shortage (`what` names it for the diagnostic line at an episode's start) and
  // sleeps the calling thread for the current pause, which then doubles up to the longest.
  void pause(std::string_view what);
  // A connection was accepted and handed to its thread: the next pause is the first again.
  void served() { next_ = FIRST_PAUSE; }

 private:
  std::chrono::milliseconds next_ = FIRST_PAUSE;
  std::optional<Clock::time_point> last_shortage_;
};

}  // namespace orv::broker
