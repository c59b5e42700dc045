#include "broker/session.hpp"

#include "broker/subscribers.hpp"

namespace orv::broker {

Session::~Session() {
  // A feed finds its queue closed only when it is pulled again: without the wake it would keep
  // the ring alive on its writer until that connection's next output.
  const std::vector<ipc::ConnWriterHandle> writers = subscriber_writers(*this);
  controller.reset();
  viewers.clear();
  for (const auto& writer : writers)
    if (writer) writer->wake_feeds();
}

}  // namespace orv::broker
