// A brain that connects while a broker reads a long journal at its start is answered once the
// journal is open: the broker's socket is bound before the journal is read, and the brain's
// hello and request wait in it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "base/owned_thread.hpp"
#include "broker/broker.hpp"
#include "broker/served_broker.hpp"
#include "ipc/brain.hpp"
#include "platform/fs.hpp"
#include "support/eventually.hpp"
#include "support/store_temp_home.hpp"

namespace orv::broker {
namespace {

using namespace std::chrono_literals;

TEST(EffectJournalOpen, ABrainThatConnectsWhileTheJournalOpensIsAnsweredOnceItIsOpen) {
  testsupport::TempHome home;
  const auto path = home.path() / "effects.log";
  {
    std::string text;
    // The ops run from 10000000 to 10099999, so the file holds 100000 pairs of lines. A DONE
    // line's last number is op - 9999999: op 10000000 produced 1, op 10099999 produced 100000.
    for (std::uint64_t op = 10000000; op < 10100000; ++op) {
      const std::string n = std::to_string(op);
      text += "PENDING 0 " + n + " net-send net-stream-open 3\nDONE 0 " + n + " net-stream-open 3 " +
              std::to_string(op - 9999999) + "\n";
    }
    ASSERT_TRUE(platform::write_file(path, base::as_bytes(text)).ok());
  }
  const std::string name = "orv-effect-open-" + std::to_string(::getpid());
  std::promise<std::shared_ptr<Broker>> bound;
  auto opened = bound.get_future();
  std::optional<ServedBroker> served;
  std::optional<ipc::BrainClient> brain;
  // The bind gets its own thread so that the test can connect while it is still reading. The
  // promise is set on failure too, with null, so opened.get() below cannot wait forever on a
  // failed bind.
  base::OwnedThread binder([&] {
    auto broker = Broker::bind(name, path, nullptr);
    EXPECT_TRUE(broker.ok()) << (broker.ok() ? "" : broker.error().message);
    bound.set_value(broker.ok() ? *broker : nullptr);
  });
  ASSERT_TRUE(testsupport::eventually([&] {
    auto connected = ipc::BrainClient::connect(name, 1);
    if (connected.ok()) brain.emplace(std::move(connected).value());
    return brain.has_value();
  }));
  // A wait of zero only samples the state. A quick open may be over by now, so the answer is
  // recorded as a property and not asserted.
  const bool while_opening = opened.wait_for(0s) != std::future_status::ready;
  ASSERT_TRUE(brain->send_request("sessions", nullptr).ok());
  auto broker = opened.get();
  ASSERT_TRUE(broker);
  served.emplace(broker);
  ASSERT_TRUE(brain->set_read_timeout(testsupport::PEER_DEADLINE).ok());
  // Other events may come first and are skipped; an error event or a failed read ends the test.
  for (;;) {
    auto event = brain->next_event();
    ASSERT_TRUE(event.ok()) << event.error().message;
    if (event->is<ipc::BrainEvent::Sessions>()) break;
    ASSERT_EQ(event->get<base::Error>(), nullptr) << event->get<base::Error>()->message;
  }
  RecordProperty("connected_while_the_journal_opened", while_opening ? "yes" : "no");
  brain.reset();
}

}  // namespace
}  // namespace orv::broker
