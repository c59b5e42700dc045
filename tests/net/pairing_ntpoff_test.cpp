#include <gtest/gtest.h>

#include "net/pairing/ntp.hpp"
#include "platform/env.hpp"

namespace orv::net::pairing {
namespace {

// Its own program: the process-wide cache must not have been filled by another test.
TEST(PairingNtpOff, OffFromTheStartLeavesTheSystemClock) {
  platform::env_set("ORV_NTP_SERVER", "off");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ceremony_clock_offset(), 0);
  const auto before = system_unix_secs();
  const auto now = ceremony_now();
  const auto after = system_unix_secs();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace orv::net::pairing
