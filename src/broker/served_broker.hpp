#pragma once
// A broker with an owner while it serves, so that it never outlives the program that serves it.
// The accept loop runs on a thread of the owner's; letting go of the owner stops the accept loop,
// joins that thread and waits a few seconds at most for the connection threads to let go of the
// broker as their brains go, so the broker ends (its sessions killed and every thread it started
// joined) on the owner's thread, before the program's main returns. Tests and benchmarks serve
// their brokers through one.
//
//   broker::ServedBroker served(*Broker::bind(name, journal, nullptr));
//   {
//     auto brain = ipc::BrainClient::connect(name, 1);
//     ...
//   }  // the brains go first, then `served`
//
// A broker program serves through serve_until_stop_signal instead, which ends the process in
// order on SIGTERM or SIGINT:
//
//   int main() {
//     platform::block_stop_signals();  // first, before any thread (the network host's) starts
//     auto net = nethost::NetHost::start(...);
//     auto broker = Broker::bind(name, dir / "effects.log", std::move(*net));
//     broker::serve_until_stop_signal(std::move(*broker));  // does not return
//   }

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "broker/broker.hpp"

namespace orv::broker {

class ServedBroker {
 public:
  // How long stop waits for connections whose brains are still there.
  static constexpr std::chrono::seconds RELEASE_DEADLINE{5};

  ServedBroker() = default;
  explicit ServedBroker(std::shared_ptr<Broker> broker);
  ServedBroker(ServedBroker&& other) noexcept = default;
  ServedBroker& operator=(ServedBroker&& other) noexcept;
  ~ServedBroker() { stop(); }

  Broker* get() const { return broker_.get(); }
  Broker* operator->() const { return broker_.get(); }
  Broker& operator*() const { return *broker_; }

  // Stops serving and drops the broker once its connections have ended; does nothing the
  // second time. A connection whose brain is still there past the deadline keeps the broker,
  // which that connection's thread then drops as it ends.
  void stop();

 private:
  std::shared_ptr<Broker> broker_;
  std::future<void> released_;  // ready once the accept loop and every connection let go
  std::thread serving_;
};

// Serves `broker` until the process receives SIGTERM or SIGINT (blocked beforehand in every
// thread by platform::block_stop_signals), then ends in order: no more connections are
// accepted and no more sessions started, every session's program is killed as "kill" kills
// it, and every translation child with its whole process group, each session's threads
// joined; then the process ends by that signal, so its exit status names it. The journal
// needs nothing more: every record it holds is whole and forced to the device before its
// caller goes on, and a line cut short by the exit is not a record (the next open cuts it off).
// An accept loop that fails for good also ends the sessions, and then the process with status 1.
[[noreturn]] void serve_until_stop_signal(std::shared_ptr<Broker> broker);

}  // namespace orv::broker
