#pragma once
// A brain connected to a broker that may still be binding its socket: attempts 10 ms apart until
// the peer deadline; a brain that cannot connect fails the test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "ipc/brain.hpp"
#include "support/eventually.hpp"

namespace orv::testsupport {

inline ipc::BrainClient connect_brain(const std::string& name, std::chrono::milliseconds read_bound) {
  std::optional<ipc::BrainClient> client;
  if (!eventually(
          [&] {
            auto connected = ipc::BrainClient::connect(name, 1);
            if (connected.ok()) client = std::move(connected).value();
            return client.has_value();
          },
          PEER_DEADLINE, std::chrono::milliseconds(10))) {
    ADD_FAILURE() << "brain could not connect";
    std::abort();
  }
  EXPECT_TRUE(client->set_read_timeout(read_bound).ok());
  return std::move(*client);
}

}  // namespace orv::testsupport
