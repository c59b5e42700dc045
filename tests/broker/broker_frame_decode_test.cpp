// A command whose values would cost many times its text is answered without being built: an
// unknown kind as ever, a known one as a bad payload of its kind, whatever the frame's size, and
// the connection goes on; a frame that is no envelope still ends it without an answer.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "broker_fixture.hpp"
#include "ipc/codec.hpp"
#include "ipc/frame_budget.hpp"
#include "ipc/transport.hpp"
#include "platform/fd_io.hpp"
#include "support/stall_support.hpp"

namespace orv::broker::testing {
namespace {

// `kind`'s envelope, its payload `n` empty arrays, framed.
std::string arrays_frame(const std::string& kind, std::size_t n) {
  std::string body = R"({"protocol_version":1,"kind":")" + kind + R"(","payload":[)";
  for (std::size_t i = 0; i < n; ++i) body += i == 0 ? "[]" : ",[]";
  body += "]}";
  const auto length = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                     static_cast<char>(length >> 8), static_cast<char>(length)} +
         body;
}

std::string too_large(const std::string& frame) {
  return "document too large to decode: its values would take more than " +
         std::to_string(ipc::decode_bytes(frame.size() - 4)) + " bytes";
}

TEST_F(BrokerFixture, CommandsOfCostlyValuesAreAnsweredWithoutBeingBuilt) {
  struct Case {
    std::string frame;
    std::string error;
  };
  // 20,000 arrays fit a frame the budget does not count, 400,000 one it does.
  const std::string small_input = arrays_frame("input", 20000);
  const std::string large_input = arrays_frame("input", 400000);
  const std::vector<Case> cases = {
      {small_input, "bad input payload: " + too_large(small_input)},
      {large_input, "bad input payload: " + too_large(large_input)},
      {arrays_frame("x", 20000), "unknown command kind x"},
      {arrays_frame("x", 400000), "unknown command kind x"},
  };
  auto b = brain();
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::write_all(b.stream().fd(), base::as_bytes(c.frame)).ok());
    EXPECT_EQ(next_error(b), c.error);
    // The connection goes on.
    ASSERT_TRUE(b.send_request("sessions", nullptr).ok());
    EXPECT_TRUE(next_of<ipc::BrainEvent::Sessions>(b).sessions.empty());
  }
  EXPECT_TRUE(testsupport::eventually([&] { return broker_->frame_budget().held() == 0; }))
      << broker_->frame_budget().held();

  // Broken past its costly payload: no envelope, so the connection ends without an answer.
  std::string broken = large_input;
  broken.back() = ',';
  auto other = raw();
  ASSERT_TRUE(ipc::send_hello(other, ipc::Role::Brain).ok());
  ASSERT_TRUE(platform::write_all(other.fd(), base::as_bytes(broken)).ok());
  EXPECT_TRUE(testsupport::eventually(
      [&] { return testsupport::peer_hung_up(other, std::chrono::milliseconds(0)); }));
}

}  // namespace
}  // namespace orv::broker::testing
