/*
 * Tests waiting on a pipe end for readiness, for a timeout or for a wake event raised to interrupt
 * the wait.
 */
#include "platform/fd_wait.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/bytes.hpp"
#include "platform/fd_io.hpp"
#include "support/pipe_ends.hpp"

namespace orv::platform {
namespace {

using std::chrono::milliseconds;

using testsupport::make_pipe;

TEST(FdWait, ReadableOnlyOnceBytesArrive) {
  auto ends = make_pipe();
  // A zero timeout only polls: the empty pipe times out, yet its write end is ready at once.
  EXPECT_EQ(wait_for(ends.read.get(), Readiness::Readable, milliseconds(0)).value(), WaitEnd::TimedOut);
  EXPECT_EQ(wait_for(ends.write.get(), Readiness::Writable, milliseconds(0)).value(), WaitEnd::Ready);
  ASSERT_TRUE(write_all(ends.write.get(), base::as_bytes("x")).ok());
  EXPECT_EQ(wait_for(ends.read.get(), Readiness::Readable, milliseconds(0)).value(), WaitEnd::Ready);
  EXPECT_EQ(bytes_ready(ends.read.get()), 1u);
}

TEST(FdWait, RaisedWakeEventEndsTheWait) {
  auto ends = make_pipe();
  Fd wake = make_wake_event();
  ASSERT_TRUE(wake.valid());
  raise_wake_event(wake);
  // The event was raised before the wait began and must still end it, as the empty pipe never
  // would.
  EXPECT_FALSE(wait_unless_woken(ends.read.get(), Readiness::Readable, wake));
  ASSERT_TRUE(write_all(ends.write.get(), base::as_bytes("x")).ok());
  // With a byte waiting and no further raise, the result is readiness.
  EXPECT_TRUE(wait_unless_woken(ends.read.get(), Readiness::Readable, wake));
}

}  // namespace
}  // namespace orv::platform
