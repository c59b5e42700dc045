#pragma once
// A pipe whose two ends close themselves, for tests of descriptor reads, writes and waits.

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/fd.hpp"

namespace orv::testsupport {

struct PipeEnds {
  platform::Fd read;
  platform::Fd write;
};

inline PipeEnds make_pipe() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe(fds), 0);
  return PipeEnds{platform::Fd(fds[0]), platform::Fd(fds[1])};
}

}  // namespace orv::testsupport
