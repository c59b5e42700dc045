// What large frames held goes back to the system once they are done: waves of connections that
// each send all but the last byte of a frame at the frame limit and then hang up leave the
// broker's resident memory where it was before them. A sanitizer's allocator keeps freed blocks
// in quarantine, which resident memory then shows, so this program runs in the build without
// sanitizers (scripts/test's plain stage) and skips itself in the others.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker_fixture.hpp"
#include "ipc/frame.hpp"
#include "ipc/frame_budget.hpp"
#include "platform/fd_io.hpp"
#include "support/process_usage.hpp"

namespace orv::broker::testing {
namespace {

constexpr int WAVES = 3;
constexpr int SENDERS = 40;
constexpr std::size_t SLACK = 64u << 20;  // what the broker may keep after the waves

// A connection that said hello and sends all but the last byte of a frame from a thread of its
// own (the write waits while the broker does not read); `done` once all of that went out.
struct HalfSender {
  ~HalfSender() {
    if (stream.valid()) stream.shutdown();  // ends a write the broker does not read
    if (thread.joinable()) thread.join();
  }

  platform::LocalStream stream;
  std::atomic<bool> done{false};
  std::thread thread;
};

TEST_F(BrokerFixture, WavesOfLargeFramesThatAreDroppedGiveTheirMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's quarantine of freed memory shows in resident memory";
#endif
  const std::uint32_t length = ipc::MAX_FRAME_LEN;
  std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                    static_cast<char>(length >> 8), static_cast<char>(length)};
  frame.resize(4 + length - 1, ' ');
  const base::ByteView all_but_last = base::as_bytes(frame);
  auto& budget = broker_->frame_budget();
  {
    // One connection's worth first, so what every connection costs anyway is in the start.
    auto warm = brain();
    ASSERT_TRUE(warm.send_request("sessions", nullptr).ok());
    (void)next_of<ipc::BrainEvent::Sessions>(warm);
  }
  const std::size_t start = testsupport::resident_bytes();
  ASSERT_GT(start, 0u);
  std::size_t peak = start;
  for (int wave = 0; wave < WAVES; ++wave) {
    std::vector<std::unique_ptr<HalfSender>> senders;
    for (int i = 0; i < SENDERS; ++i) {
      auto sender = std::make_unique<HalfSender>();
      sender->stream = raw();
      ASSERT_TRUE(ipc::send_hello(sender->stream, ipc::Role::Brain).ok());
      sender->thread = std::thread([s = sender.get(), all_but_last] {
        if (platform::write_all(s->stream.fd(), all_but_last).ok()) s->done = true;
      });
      senders.push_back(std::move(sender));
    }
    // Every sender either holds room and sent all it will, or waits for room.
    ASSERT_TRUE(testsupport::eventually([&] {
      int done = 0;
      for (const auto& s : senders) done += s->done ? 1 : 0;
      return done > 0 && budget.waiting() + static_cast<std::size_t>(done) == SENDERS;
    })) << budget.waiting()
        << " waiting";
    peak = std::max(peak, testsupport::resident_bytes());
    senders.clear();  // every one hangs up
    ASSERT_TRUE(testsupport::eventually([&] { return budget.held() == 0 && budget.waiting() == 0; }))
        << budget.held() << " held, " << budget.waiting() << " waiting";
  }
  std::size_t now = 0;
  const bool back = testsupport::eventually([&] {
    now = testsupport::resident_bytes();
    return now <= start + SLACK;
  });
  std::cout << "[memory] " << WAVES << " waves of " << SENDERS << " frames of " << length
            << " bytes: resident " << (start >> 20) << " MiB before, " << (peak >> 20)
            << " MiB at the last peak, " << (now >> 20) << " MiB after\n";
  EXPECT_TRUE(back) << (now >> 20) << " MiB resident, " << (start >> 20) << " MiB before";
}

}  // namespace
}  // namespace orv::broker::testing
