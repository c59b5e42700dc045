#include "broker/served_broker.hpp"

#include <utility>

namespace orv::broker {

ServedBroker::ServedBroker(std::shared_ptr<Broker> broker) : broker_(std::move(broker)) {
  if (!broker_) return;
  auto release = std::make_shared<std::promise<void>>();
  released_ = release->get_future();
  // The accept loop and the connections hold the broker through a handle of their own, whose
  // last copy going tells stop that they are done with it. The handle keeps a reference until
  // then, so a connection that outlasts stop's deadline still finds the broker there, and the
  // reference goes before the signal, so the owner that wakes drops the last one.
  std::shared_ptr<Broker> serving(broker_.get(), [keep = broker_, release](Broker*) mutable {
    keep.reset();
    release->set_value();
  });
  serving_ = std::thread([serving = std::move(serving)] { (void)Broker::serve(serving); });
}

ServedBroker& ServedBroker::operator=(ServedBroker&& other) noexcept {
  stop();
  broker_ = std::move(other.broker_);
  released_ = std::move(other.released_);
  serving_ = std::move(other.serving_);
  return *this;
}

void ServedBroker::stop() {
  if (!broker_) return;
  broker_->stop_accepting();
  if (serving_.joinable()) serving_.join();
  (void)released_.wait_for(RELEASE_DEADLINE);
  broker_.reset();
}

}  // namespace orv::broker
