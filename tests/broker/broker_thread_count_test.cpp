// What a broker serving three brains, each watching the same four sessions, runs in threads:
// the figure that shows which of them have owners and which are left to run on their own.

#include <gtest/gtest.h>

#include <cstddef>
#include <iostream>
#include <vector>

#include "broker_fixture.hpp"
#include "ipc/msg.hpp"
#include "platform/thread_count.hpp"

namespace orv::broker::testing {
namespace {

constexpr int SESSIONS = 4;
constexpr int BRAINS = 3;

TEST_F(BrokerFixture, ThreeBrainsWatchingFourSessionsThreadCount) {
  const std::size_t before = platform::process_thread_count();
  std::vector<ipc::BrainClient> brains;
  for (int i = 0; i < BRAINS; ++i) brains.push_back(brain(30s));
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < SESSIONS; ++i) ids.push_back(spawn(brains[0], "sleep 600"));
  // The spawner controls every session; the other brains watch them all.
  for (int b = 1; b < BRAINS; ++b) {
    for (auto id : ids) {
      ASSERT_TRUE(brains[b].send_request("subscribe", subscribe_payload(id, 0, "viewer")).ok());
      (void)next_of<ipc::SubscribedReply>(brains[b]);
    }
  }
  // Every brain has had a reply, so its connection's threads run.
  for (auto& client : brains) {
    ASSERT_TRUE(client.send_request("sessions", nullptr).ok());
    (void)next_of<ipc::BrainEvent::Sessions>(client);
  }
  const std::size_t serving = platform::process_thread_count();
  std::cout << "threads for " << BRAINS << " brains x " << SESSIONS << " sessions: " << serving - before
            << " (" << serving << " in the process)\n";
  EXPECT_GT(serving, before);
  for (auto id : ids) ASSERT_TRUE(brains[0].send_request("kill", base::Json{{"session_id", id}}).ok());
}

}  // namespace
}  // namespace orv::broker::testing
