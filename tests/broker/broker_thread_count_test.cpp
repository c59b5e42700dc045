// What a broker serving three brains, each watching the same four sessions, runs in threads.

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

// Threads grow with connections and sessions only: the subscriptions add none, since each
// subscriber's output is carried by its connection's writer.
TEST_F(BrokerFixture, ThreeBrainsWatchingFourSessionsThreadCount) {
  const std::size_t before = platform::process_thread_count();
  std::vector<ipc::BrainClient> brains;
  for (int i = 0; i < BRAINS; ++i) brains.push_back(brain(30s));
  // Every brain has had a reply, so its connection's threads run.
  for (auto& client : brains) {
    ASSERT_TRUE(client.send_request("sessions", nullptr).ok());
    (void)next_of<ipc::BrainEvent::Sessions>(client);
  }
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < SESSIONS; ++i) ids.push_back(spawn(brains[0], "sleep 600"));
  const std::size_t unwatched = platform::process_thread_count();
  // The spawner controls every session; the other brains watch them all.
  for (int b = 1; b < BRAINS; ++b) {
    for (auto id : ids) {
      ASSERT_TRUE(brains[b].send_request("subscribe", subscribe_payload(id, 0, "viewer")).ok());
      (void)next_of<ipc::SubscribedReply>(brains[b]);
    }
  }
  const std::size_t serving = platform::process_thread_count();
  std::cout << "threads for " << BRAINS << " brains x " << SESSIONS << " sessions: " << serving - before
            << " (" << unwatched - before << " before the " << (BRAINS - 1) * SESSIONS
            << " viewers subscribed; " << serving << " in the process)\n";
  EXPECT_GT(unwatched, before);
  EXPECT_EQ(serving, unwatched) << "a subscriber started a thread";
  for (auto id : ids) ASSERT_TRUE(brains[0].send_request("kill", base::Json{{"session_id", id}}).ok());
}

}  // namespace
}  // namespace orv::broker::testing
