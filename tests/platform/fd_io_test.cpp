/*
 * Tests single non-blocking writes to a pipe at its two limits, a full buffer and a reader that
 * has gone.
 */
#include "platform/fd_io.hpp"

#include <gtest/gtest.h>

#include <array>
#include <csignal>

#include "base/bytes.hpp"
#include "support/pipe_ends.hpp"

namespace orv::platform {
namespace {

using testsupport::make_pipe;

TEST(FdIo, WriteNowGivesNothingWhenThePipeIsFull) {
  auto ends = make_pipe();
  ASSERT_TRUE(set_non_blocking(ends.write.get()).ok());
  ASSERT_TRUE(set_non_blocking(ends.write.get()).ok());  // already set: still fine
  std::array<std::uint8_t, 4096> chunk{};
  // Nothing reads, so the pipe must fill; an empty optional ends the loop, and it is a success,
  // not an error.
  for (;;) {
    auto n = write_now(ends.write.get(), chunk);
    ASSERT_TRUE(n.ok());
    if (!*n) break;
    ASSERT_GT(**n, 0u);
  }
  EXPECT_GT(bytes_ready(ends.read.get()), 0u);
}

TEST(FdIo, WriteNowReportsAClosedReader) {
  auto ends = make_pipe();
  ends.read.reset();
  // Unless ignored, SIGPIPE would end the test process before write_now could return its error.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  auto n = write_now(ends.write.get(), base::as_bytes("x"));
  ::signal(SIGPIPE, old);
  EXPECT_FALSE(n.ok());
}

}  // namespace
}  // namespace orv::platform
