// A broker owns every thread it starts: one bound, served and dropped, with sessions running and
// brains subscribed to them, leaves the process with the threads it had before.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "broker_fixture.hpp"
#include "ipc/msg.hpp"
#include "nethost/nethost.hpp"
#include "platform/thread_count.hpp"
#include "proto/identity.hpp"
#include "support/loopback_host_config.hpp"
#include "support/thread_count.hpp"

namespace orv::broker::testing {
namespace {

constexpr int ROUNDS = 8;
constexpr int RUNNING_SESSIONS = 2;

// A network host on loopback that looks nothing up, for the broker to own.
std::shared_ptr<nethost::NetHost> loopback_host() {
  auto host = nethost::NetHost::start(testsupport::loopback_host_config());
  EXPECT_TRUE(host.ok()) << host.error().message;
  return host.ok() ? *host : nullptr;
}

// One broker's life: bound with a network host, served, two brains on it (the controller of
// every session and a viewer of every one), then the brains go, serving stops and the broker is
// dropped. Some sessions still run when it goes; one has ended by itself.
void one_broker_life(const std::filesystem::path& journal) {
  const std::string name = fresh_socket_name();
  auto bound = Broker::bind(name, journal, loopback_host());
  ASSERT_TRUE(bound.ok()) << bound.error().message;
  std::shared_ptr<Broker> broker = *bound;
  std::thread serving([broker] { (void)Broker::serve(broker); });
  {
    auto controller = testsupport::connect_brain(name, 30s);
    auto viewer = testsupport::connect_brain(name, 30s);
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < RUNNING_SESSIONS; ++i) ids.push_back(spawn(controller, "sleep 600"));
    ids.push_back(spawn(controller, "exit 0"));
    for (auto id : ids) {
      ASSERT_TRUE(viewer.send_request("subscribe", subscribe_payload(id, 0, "viewer")).ok());
      // The session that ended may be gone already: "no such session" then.
      (void)next_matching(viewer, [](const ipc::BrainEvent& e) {
        return e.is<ipc::SubscribedReply>() || e.is<base::Error>();
      });
    }
  }
  broker->stop_accepting();
  serving.join();
  broker.reset();
}

// The fixture's own broker runs throughout, counted in the figure the test returns to.
TEST_F(BrokerFixture, DroppedBrokersLeaveNoThreadBehind) {
  const std::size_t before = platform::process_thread_count();
  ASSERT_GT(before, 0u);
  for (int round = 0; round < ROUNDS; ++round) {
    one_broker_life(dir_ / "dropped-effects.log");
    if (HasFatalFailure()) return;
    // The connection threads end as their brains go; the last of them may be the one that drops
    // the broker, which then kills the sessions and joins their threads.
    ASSERT_TRUE(testsupport::wait_for_threads_at_most(before, testsupport::PEER_DEADLINE).has_value())
        << "round " << round << ": " << platform::process_thread_count() << " threads, " << before
        << " before the first broker";
  }
}

}  // namespace
}  // namespace orv::broker::testing
