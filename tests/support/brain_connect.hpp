#pragma once
// A brain connected to a broker that may still be binding its socket: up to 300 attempts, 10 ms
// apart; a brain that cannot connect fails the test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "daemon/brain.hpp"

namespace orv::testsupport {

inline daemon::BrainClient connect_brain(const std::string& name, std::chrono::milliseconds read_bound) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    auto client = daemon::BrainClient::connect(name, 1);
    if (client.ok()) {
      EXPECT_TRUE(client->set_read_timeout(read_bound).ok());
      return std::move(*client);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "brain could not connect";
  std::abort();
}

}  // namespace orv::testsupport
