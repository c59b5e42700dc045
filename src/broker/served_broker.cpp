#include "broker/served_broker.hpp"

#include <atomic>
#include <cstdlib>
#include <utility>

#include "base/diag.hpp"
#include "base/owned_thread.hpp"
#include "broker/session.hpp"
#include "broker/session_commands.hpp"
#include "platform/stop_signals.hpp"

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

namespace {

// What the process does before it ends, however it ends in order: no new connection, no new
// session, every session's program killed and its entry (translation child and group
// included) dropped, which joins its threads.
void end_serving(Broker& broker) {
  broker.stop_accepting();
  end_sessions(*broker.sessions());
}

}  // namespace

void serve_until_stop_signal(std::shared_ptr<Broker> broker) {
  // The accept loop runs beside this thread, which only waits for the signal: the signal then
  // meets no thread mid-step, and the sessions end here, on the thread that owns the broker.
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  base::OwnedThread accepting([broker, stopping] {
    const base::Error error = Broker::serve(broker);
    // The signal's end stopped it: the process ends by the signal, not here.
    if (stopping->load()) return;
    base::diag_line("BROKER_SERVE_ENDED: ", error.message + "; ending every session");
    end_serving(*broker);
    std::_Exit(1);
  });
  const int signo = platform::wait_stop_signal();
  stopping->store(true);
  end_serving(*broker);
  platform::exit_by_signal(signo);
}

}  // namespace orv::broker
