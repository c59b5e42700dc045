#pragma once
// A connected pair of local stream sockets, as a broker and its brain hold the two ends, for a
// test that drives both in one process.
//
//   auto [near, far] = testsupport::socket_pair();
//   auto writer = ipc::make_conn_writer(platform::LocalStream(std::move(near)));

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <utility>

#include "platform/fd.hpp"

namespace orv::testsupport {

struct SocketPair {
  platform::Fd near;
  platform::Fd far;
};

// Both ends close on exec; a failure fails the calling test and gives two empty ends.
inline SocketPair socket_pair() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {platform::Fd(fds[0]), platform::Fd(fds[1])};
}

}  // namespace orv::testsupport
