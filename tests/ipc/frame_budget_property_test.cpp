// The frame budget and the readers that reserve from it, driven through random connections
// against a plain model of what each frame may hold: connections send frames of random sizes
// (under the free size, up to the read buffer's size, up to the frame limit) at random paces
// (whole, trickled, paused part-way, or abandoned), and the command of each frame takes a random
// time. Throughout, what the budget holds stays within its limit and large frames leave the
// small share free; every frame that is not abandoned is read whole, none waits past its own
// bound for room that others hold, and at the end nothing is held or waits.

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/frame_budget.hpp"
#include "ipc/frame_reader.hpp"
#include "ipc/transport.hpp"
#include "platform/fd_io.hpp"
#include "platform/local_socket.hpp"
#include "support/property_check.hpp"
#include "support/socket_pair.hpp"

namespace orv::ipc {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Short enough for many cases; far above what a frame that is not abandoned takes to arrive.
constexpr std::chrono::milliseconds BOUND = 1500ms;
// What a trickled or paused frame adds to its arrival at most.
constexpr std::chrono::milliseconds PACE = 150ms;

enum class Pace : std::uint8_t { Whole, Trickled, Paused, Abandoned };

struct FrameStep {
  std::size_t length;  // of the body
  Pace pace;
  int command_ms;  // what the frame's command takes once it was read
};

struct Connection {
  std::vector<FrameStep> frames;  // an abandoned one is the last
};

// Sizes over their whole ranges from the first case on (they still shrink towards the least).
constexpr int FULL = 100;

rc::Gen<std::size_t> gen_length() {
  return rc::gen::resize(
      FULL,
      rc::gen::oneOf(rc::gen::inRange<std::size_t>(1, FrameReader::FREE_BYTES - 4),
                     rc::gen::inRange<std::size_t>(FrameReader::FREE_BYTES - 4, FrameReader::READ_BYTES - 4),
                     rc::gen::inRange<std::size_t>(FrameReader::READ_BYTES, MAX_FRAME_LEN + 1)));
}

rc::Gen<FrameStep> gen_step() {
  return rc::gen::apply(
      [](std::size_t length, Pace pace, int ms) {
        return FrameStep{length, pace, ms};
      },
      gen_length(),
      rc::gen::weightedElement<Pace>(
          {{4, Pace::Whole}, {3, Pace::Trickled}, {2, Pace::Paused}, {1, Pace::Abandoned}}),
      rc::gen::resize(FULL, rc::gen::inRange(0, 40)));
}

rc::Gen<Connection> gen_connection() {
  const auto steps = rc::gen::mapcat(
      rc::gen::resize(FULL, rc::gen::inRange<std::size_t>(1, 4)),
      [](std::size_t n) { return rc::gen::container<std::vector<FrameStep>>(n, gen_step()); });
  return rc::gen::map(steps, [](std::vector<FrameStep> frames) {
    // Nothing follows an abandoned frame on its connection.
    auto cut = std::find_if(frames.begin(), frames.end(),
                            [](const FrameStep& f) { return f.pace == Pace::Abandoned; });
    if (cut != frames.end()) frames.erase(cut + 1, frames.end());
    return Connection{std::move(frames)};
  });
}

std::string show(const Connection& c) {
  std::ostringstream out;
  for (const auto& f : c.frames)
    out << f.length << "/" << static_cast<int>(f.pace) << "/" << f.command_ms << "ms ";
  return out.str();
}

// The reader's stream, which notes when a wait for the budget ran out (the reader then asks
// overdue() of it) and when each frame began.
struct WatchedStream {
  BoundedReader& inner;
  bool waited_out = false;
  Clock::time_point began{};
  bool between = true;

  void begin_frame() {
    between = true;
    inner.begin_frame();
  }
  void begin_held_frame() {
    between = false;
    began = Clock::now();
    inner.begin_held_frame();
  }
  std::optional<Clock::time_point> deadline() const { return inner.deadline(); }
  base::Error overdue() {
    waited_out = true;
    return inner.overdue();
  }
  bool peer_gone(std::size_t needed) const { return inner.peer_gone(needed); }
  base::Result<std::size_t> read_some(std::span<std::uint8_t> buf) {
    auto got = inner.read_some(buf);
    if (got.ok() && *got > 0 && between) {
      between = false;
      began = Clock::now();
    }
    return got;
  }
};

// What one connection's reader saw.
struct Seen {
  int read = 0;                      // frames read whole, each of its length
  bool wrong_length = false;         // a body of another length than its frame's
  std::string wrong;                 // which, and the length read
  bool waited_out = false;           // a wait for room ran past the frame's bound
  bool ended_early = false;          // the stream failed on a frame that was not abandoned
  Clock::time_point failed_began{};  // when the frame that failed began
};

// The client's side: each frame at its pace; an abandoned frame stops part-way for good.
void send_frames(platform::LocalStream& stream, const Connection& c) {
  const std::size_t piece = 64 * 1024;
  for (const auto& f : c.frames) {
    const auto n = static_cast<std::uint32_t>(f.length);
    std::string bytes{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
    bytes.resize(4 + f.length, 'x');
    const auto all = base::as_bytes(bytes);
    switch (f.pace) {
      case Pace::Whole:
        if (!platform::write_all(stream.fd(), all).ok()) return;
        break;
      case Pace::Trickled: {
        const std::size_t pieces = std::min<std::size_t>(8, (all.size() + piece - 1) / piece);
        const std::size_t each = (all.size() + pieces - 1) / pieces;
        for (std::size_t at = 0; at < all.size(); at += each) {
          if (!platform::write_all(stream.fd(), all.subspan(at, std::min(each, all.size() - at))).ok())
            return;
          std::this_thread::sleep_for(PACE / 8);
        }
        break;
      }
      case Pace::Paused:
        if (!platform::write_all(stream.fd(), all.first(all.size() / 2 + 1)).ok()) return;
        std::this_thread::sleep_for(PACE);
        if (!platform::write_all(stream.fd(), all.subspan(all.size() / 2 + 1)).ok()) return;
        break;
      case Pace::Abandoned:
        (void)platform::write_all(stream.fd(), all.first(all.size() / 2 + 1));
        return;  // the reader ends the connection at the frame's bound
    }
  }
}

// The server's side: a reader under the budget, whose frames' commands take their time with
// the frame's room given back.
// `may_hold` is the model's room for the connection: what its frame may hold while it arrives
// and is decoded, and nothing while its command runs or it waits for the next frame.
void read_frames(platform::LocalStream& stream, FrameBudget& budget, const Connection& c, Seen& seen,
                 std::atomic<std::size_t>& may_hold) {
  BoundedReader bounded(stream, BOUND);
  WatchedStream watched{bounded};
  FrameReader frames(budget);
  for (const auto& f : c.frames) {
    may_hold = FrameReader::counted(f.length) ? FrameReader::room_for(f.length) : 0;
    auto body = frames.next_body(watched);
    if (!body.ok()) {
      seen.waited_out = watched.waited_out;
      seen.failed_began = watched.began;
      seen.ended_early = f.pace != Pace::Abandoned;
      return;
    }
    if (body->size() != f.length) {
      seen.wrong_length = true;
      seen.wrong +=
          " frame " + std::to_string(seen.read) + " came with " + std::to_string(body->size()) + " bytes";
    }
    ++seen.read;
    frames.release_frame();
    may_hold = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(f.command_ms));
  }
}

// The broker's budget, or a smaller one that a few large frames fill; either leaves room for the
// largest frame and its decoding beside the small share.
struct Limits {
  std::size_t limit;
  std::size_t share;
};
constexpr Limits BROKER{FrameBudget::DEFAULT_BYTES, FrameBudget::DEFAULT_SMALL_SHARE};
constexpr Limits TIGHT{64u << 20, 8u << 20};

void budget_property(const Limits& limits, const std::vector<Connection>& connections) {
  FrameBudget budget(limits.limit, limits.share);
  const std::size_t limit = limits.limit;
  const std::size_t share = limits.share;

  std::vector<std::atomic<std::size_t>> may_hold(connections.size());
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> most{0};
  std::atomic<std::size_t> most_large{0};
  std::atomic<bool> past_model{false};  // the budget held more than the model's frames may
  std::thread sampler([&] {
    while (sampling.load()) {
      // The model's room is read around the budget's: a frame that began or ended meanwhile
      // counts as holding.
      std::vector<std::size_t> before(may_hold.size());
      for (std::size_t i = 0; i < may_hold.size(); ++i) before[i] = may_hold[i].load();
      const auto h = budget.holding();
      std::size_t model = 0;
      for (std::size_t i = 0; i < may_hold.size(); ++i) model += std::max(before[i], may_hold[i].load());
      if (h.total > model) past_model = true;
      most = std::max(most.load(), h.total);
      most_large = std::max(most_large.load(), h.total - h.small);
      std::this_thread::sleep_for(100us);
    }
  });

  std::vector<Seen> seen(connections.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    threads.emplace_back([&, i] {
      auto pair = testsupport::socket_pair();
      platform::LocalStream server(std::move(pair.near));
      platform::LocalStream client(std::move(pair.far));
      std::thread sender([&] { send_frames(client, connections[i]); });
      read_frames(server, budget, connections[i], seen[i], may_hold[i]);
      may_hold[i] = 0;
      server.shutdown();
      sender.join();
    });
  }
  for (auto& t : threads) t.join();
  sampling = false;
  sampler.join();

  // No frame holds room while its command runs, nor between frames.
  RC_ASSERT(!past_model.load());
  RC_ASSERT(most.load() <= limit);
  // Large frames, with their decoding, keep to the budget beside the small share.
  RC_ASSERT(most_large.load() <= limit - share);
  RC_ASSERT(budget.held() == 0u);
  RC_ASSERT(budget.waiting() == 0u);
  // The abandoned frames, which hold their room until their bound, and when they began.
  std::vector<Clock::time_point> abandoned;
  for (std::size_t i = 0; i < connections.size(); ++i)
    if (seen[i].read + 1 == static_cast<int>(connections[i].frames.size()) && !seen[i].ended_early &&
        connections[i].frames.back().pace == Pace::Abandoned)
      abandoned.push_back(seen[i].failed_began);
  for (std::size_t i = 0; i < connections.size(); ++i) {
    RC_LOG() << "connection " << i << ": " << show(connections[i]) << "read " << seen[i].read
             << (seen[i].waited_out ? ", waited out" : "") << (seen[i].ended_early ? ", ended early" : "")
             << (seen[i].wrong_length ? ", wrong length:" + seen[i].wrong : std::string()) << "\n";
    RC_ASSERT(!seen[i].wrong_length);
    // Every holder ahead of a waiting frame began before it and ends by its own bound, or by
    // the end of its arrival and decoding: a frame that is not abandoned is read whole. But an
    // abandoned frame that began before it may hold room until close to its own end, and one
    // that began within a moment of it, until past it.
    const Clock::time_point began = seen[i].failed_began;
    const bool behind_abandoned = std::any_of(abandoned.begin(), abandoned.end(),
                                              [&](Clock::time_point a) { return a <= began + 50ms; });
    RC_ASSERT(!seen[i].waited_out || behind_abandoned);
    const bool waited_long =
        std::any_of(abandoned.begin(), abandoned.end(), [&](Clock::time_point a) { return a <= began; });
    RC_ASSERT(!seen[i].ended_early || waited_long || seen[i].waited_out);
  }
}

TEST(FrameBudgetProperty, FramesAtRandomPacesStayWithinTheBudgetAndNoneWaitsPastItsBound) {
  // A sender whose reader gave up writes into a closed socket: an error for it, not a signal
  // that ends the test, as in the broker.
  platform::ignore_sigpipe();
  rc::detail::TestParams params = rc::detail::configuration().testParams;
  // Each case runs for up to a few frame bounds of real time: a few dozen cases, under a minute.
  params.maxSuccess = 20;
  params.maxSize = 40;
  params.maxDiscardRatio = 10;
  testsupport::check_property(
      "FrameBudgetProperty/FramesAtRandomPaces", "frames at random paces", params, [] {
        const std::size_t count = *rc::gen::resize(FULL, rc::gen::inRange<std::size_t>(1, 7));
        const auto connections = *rc::gen::container<std::vector<Connection>>(count, gen_connection());
        const Limits limits = *rc::gen::element(BROKER, TIGHT);
        RC_LOG() << "budget " << limits.limit << ", small share " << limits.share << "\n";
        budget_property(limits, connections);
      });
}

}  // namespace
}  // namespace orv::ipc
