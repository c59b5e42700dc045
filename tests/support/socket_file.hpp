#pragma once
// A Unix socket file at a path, as a listening program leaves one, for tests of what opens a
// file there refuse: it is bound and closed at once, so the file stays and nothing listens.
// A failure fails the calling test fatally (ASSERT_NO_FATAL_FAILURE at the call stops it).
//
//   ASSERT_NO_FATAL_FAILURE(testsupport::make_socket_file(dir.path() / "effects.log"));

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>

#include "platform/fd.hpp"

namespace orv::testsupport {

inline void make_socket_file(const std::filesystem::path& path) {
  platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(fd.get(), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.string().size());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
}

}  // namespace orv::testsupport
