// What large frames held goes back to the system once they are done: waves of connections that
// each send all but the last byte of a frame at the frame limit and then hang up leave the
// broker's resident memory where it was before them. Decoding a frame costs a small multiple of
// its length, whatever its values: a few whole frames at the limit at once, of values that cost
// the most memory for their text, raise the broker's peak by little more than their bytes, are
// answered, and give that memory back. A sanitizer's allocator keeps freed blocks
// in quarantine, which resident memory then shows, so this program runs in the build without
// sanitizers (scripts/test's plain stage) and skips itself in the others.

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "broker_fixture.hpp"
#include "ipc/codec.hpp"
#include "ipc/frame.hpp"
#include "ipc/frame_budget.hpp"
#include "platform/fd_io.hpp"
#include "support/process_usage.hpp"
#include "support/sanitizers.hpp"
#include "support/short_sender.hpp"

namespace orv::broker::testing {
namespace {

constexpr int WAVES = 3;
constexpr int SENDERS = 40;
constexpr std::size_t SLACK = 64u << 20;  // what the broker may keep after the waves

TEST_F(BrokerFixture, WavesOfLargeFramesThatAreDroppedGiveTheirMemoryBack) {
  ORV_SKIP_UNDER_SANITIZERS("a sanitizer's quarantine of freed memory shows in resident memory");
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
    std::vector<std::unique_ptr<testsupport::ShortSender>> senders;
    for (int i = 0; i < SENDERS; ++i) {
      senders.push_back(std::make_unique<testsupport::ShortSender>(raw(), all_but_last));
      ASSERT_TRUE(senders.back()->said_hello);
    }
    // Every sender either holds room and sent all it will, or waits for room.
    ASSERT_TRUE(testsupport::eventually([&] {
      const int done = testsupport::count_done(senders);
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

// A frame of exactly `length` bytes of body: `kind`'s envelope whose payload is as many empty
// arrays as fit, the value that costs the most memory for its text.
std::string costly_frame(const std::string& kind, std::size_t length) {
  std::string body = R"({"protocol_version":1,"kind":")" + kind + R"(","payload":[)";
  const std::string tail = "[]]}";
  while (body.size() + 3 + tail.size() <= length) body += "[],";
  body += tail;
  body.resize(length, ' ');
  const auto n = static_cast<std::uint32_t>(length);
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         body;
}

struct DecodeMemoryCase {
  const char* name;
  std::string frame;
  bool input;         // an "input" to the test's session, answered "applied"; else an "error"
  const char* error;  // the start of the error's text
};

TEST_F(BrokerFixture, WholeFramesOfCostlyValuesCostLittleMoreThanTheirBytesAndGiveItBack) {
  ORV_SKIP_UNDER_SANITIZERS("a sanitizer's quarantine of freed memory shows in resident memory");
  constexpr int AT_ONCE = 4;
  constexpr std::size_t PEAK = 256u << 20;  // what AT_ONCE frames at the limit may raise the peak by
  // Each brain's input goes to a session of its own, whose input queue takes all of it.
  std::vector<ipc::BrainClient> brains;
  std::vector<std::uint64_t> sessions;
  for (int i = 0; i < AT_ONCE; ++i) {
    brains.push_back(brain(120s));
    sessions.push_back(spawn(brains.back(), "exec cat >/dev/null"));
  }
  const base::Bytes data(6u << 20, 'x');  // 8 MiB of base64
  const auto input = [&](std::uint64_t id, int op) {
    auto body = base::dump_json(base::Json{
        {"protocol_version", 1},
        {"kind", "input"},
        {"payload",
         {{"session_id", id}, {"data_b64", base::b64_encode(data)}, {"op_id", op}, {"ack", true}}}});
    const auto n = static_cast<std::uint32_t>(body->size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           *body;
  };
  std::vector<DecodeMemoryCase> cases;
  cases.push_back({"unknown kind", costly_frame("x", ipc::MAX_FRAME_LEN), false, "unknown command kind x"});
  cases.push_back({"input", costly_frame("input", ipc::MAX_FRAME_LEN), false, "bad input payload: "});
  cases.push_back({"8 MiB input", {}, true, ""});
  int op = 0;
  for (auto& c : cases) {
    const int first_op = op + 1;
    std::vector<std::string> frames;
    for (int i = 0; i < AT_ONCE; ++i) frames.push_back(c.input ? input(sessions[i], ++op) : c.frame);
    const std::size_t start = testsupport::resident_bytes();
    ASSERT_TRUE(testsupport::reset_peak_resident());
    std::vector<std::thread> senders;
    for (int i = 0; i < AT_ONCE; ++i)
      senders.emplace_back(
          [&, i] { (void)platform::write_all(brains[i].stream().fd(), base::as_bytes(frames[i])); });
    for (auto& sender : senders) sender.join();
    for (int i = 0; i < AT_ONCE; ++i) {
      if (c.input) {
        EXPECT_EQ(next_of<ipc::AppliedEvent>(brains[i]),
                  (ipc::AppliedEvent{sessions[i], static_cast<std::uint64_t>(first_op + i), true}));
      } else {
        const std::string error = next_error(brains[i]);
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
      }
    }
    const std::size_t peak = testsupport::peak_resident_bytes();
    // The connections stay: what went back, went back while they wait for their next frame.
    std::size_t now = 0;
    const bool back = testsupport::eventually([&] {
      now = testsupport::resident_bytes();
      return now <= start + SLACK;
    });
    std::cout << "[decode] " << AT_ONCE << " frames (" << c.name << ") of " << frames[0].size() - 4
              << " bytes at once: resident " << (start >> 20) << " MiB before, peak " << (peak >> 20)
              << " MiB, " << (now >> 20) << " MiB after\n";
    EXPECT_LE(peak, start + PEAK) << c.name << ": peak " << (peak >> 20) << " MiB, " << (start >> 20)
                                  << " MiB before";
    EXPECT_TRUE(back) << c.name << ": " << (now >> 20) << " MiB resident, " << (start >> 20) << " MiB before";
  }
  for (int i = 0; i < AT_ONCE; ++i)
    ASSERT_TRUE(brains[i].send_request("kill", base::Json{{"session_id", sessions[i]}}).ok());
}

// Connections that each sent frames past the free size and then wait: what those frames cost,
// their decoding's freed blocks in every thread's arena included, goes back while the
// connections stay.
struct KeptCase {
  const char* name;
  int connections;
  int frames;         // sent by each connection, one after another
  std::string frame;  // each one's bytes, its length included
  std::size_t slack;  // what the waiting connections may still hold together
};

TEST_F(BrokerFixture, ConnectionsThatWaitAfterFramesPastTheFreeSizeHoldNoneOfTheirMemory) {
  ORV_SKIP_UNDER_SANITIZERS("a sanitizer's quarantine of freed memory shows in resident memory");
  std::vector<KeptCase> cases;
  // Each costs a good part of a second to decode (and refuse): a few dozen connections show it.
  cases.push_back({"30 connections, a refused 1,000,000-byte frame each", 30, 1,
                   costly_frame("sessions", 1000000), 16u << 20});
  cases.push_back({"30 connections, a refused 1,200,000-byte frame each", 30, 1,
                   costly_frame("sessions", 1200000), 16u << 20});
  // A frame just under the free size holds no budget, and no pages of its reader's buffer after.
  cases.push_back({"400 connections, a 61,000-byte frame each", 400, 1,
                   testsupport::sessions_request(4 + 61000), 14u << 20});
  for (const auto& c : cases) {
    std::vector<ipc::BrainClient> brains;
    for (int i = 0; i < c.connections; ++i) {
      brains.push_back(brain(120s));
      ASSERT_TRUE(brains.back().send_request("sessions", nullptr).ok());
      (void)next_of<ipc::BrainEvent::Sessions>(brains.back());
    }
    const std::size_t start = testsupport::resident_bytes();
    for (auto& b : brains) {
      for (int f = 0; f < c.frames; ++f) {
        ASSERT_TRUE(platform::write_all(b.stream().fd(), base::as_bytes(c.frame)).ok());
        auto event = b.next_event();
        ASSERT_TRUE(event.ok()) << c.name << ": " << event.error().message;
      }
    }
    std::size_t now = 0;
    const bool back = testsupport::eventually([&] {
      now = testsupport::resident_bytes();
      return now <= start + c.slack;
    });
    std::cout << "[kept] " << c.name << ": resident " << (start >> 20) << " MiB before, "
              << static_cast<long long>(now - start) / 1024 << " KiB more after, the connections waiting\n";
    EXPECT_TRUE(back) << c.name << ": " << (now >> 20) << " MiB resident, " << (start >> 20) << " MiB before";
  }
}

}  // namespace
}  // namespace orv::broker::testing
