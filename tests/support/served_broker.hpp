#pragma once
// A broker a test owns while it serves. The accept loop runs on a thread of the owner's; letting
// go of the owner stops the accept loop, joins that thread and waits for the connection threads
// to let go of the broker as their brains go, so the broker ends (its sessions killed and every
// thread it started joined) on the test's own thread, before the test's process exits.
//
//   testsupport::ServedBroker served(*Broker::bind(name, journal, nullptr));
//   {
//     auto brain = testsupport::connect_brain(name, 30s);
//     ...
//   }  // the brains go first, then `served`

#include <memory>
#include <thread>
#include <utility>

#include "broker/broker.hpp"
#include "support/eventually.hpp"

namespace orv::testsupport {

class ServedBroker {
 public:
  ServedBroker() = default;
  explicit ServedBroker(std::shared_ptr<broker::Broker> broker)
      : broker_(std::move(broker)), serving_([b = broker_] { (void)broker::Broker::serve(b); }) {}
  ServedBroker(ServedBroker&& other) noexcept = default;
  ServedBroker& operator=(ServedBroker&& other) noexcept {
    stop();
    broker_ = std::move(other.broker_);
    serving_ = std::move(other.serving_);
    return *this;
  }
  ~ServedBroker() { stop(); }

  broker::Broker* get() const { return broker_.get(); }
  broker::Broker* operator->() const { return broker_.get(); }
  broker::Broker& operator*() const { return *broker_; }

  // Stops serving and drops the broker once its connections have ended; does nothing the
  // second time. A connection whose brain is still there past the deadline keeps the broker,
  // which that connection's thread then drops as it ends.
  void stop() {
    if (!broker_) return;
    broker_->stop_accepting();
    if (serving_.joinable()) serving_.join();
    (void)eventually([&] { return broker_.use_count() == 1; });
    broker_.reset();
  }

 private:
  std::shared_ptr<broker::Broker> broker_;
  std::thread serving_;
};

}  // namespace orv::testsupport
