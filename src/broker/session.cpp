#include "broker/session.hpp"

namespace orv::broker {

Session::~Session() {
  // A feed finds its queue closed only when it is pulled again: without the wake it would keep
  // the ring alive on its writer until that connection's next output.
  std::vector<ipc::ConnWriterHandle> writers;
  if (controller) writers.push_back(controller->writer);
  for (const auto& [id, viewer] : viewers) writers.push_back(viewer.writer);
  controller.reset();
  viewers.clear();
  for (const auto& writer : writers)
    if (writer) writer->wake_feeds();
}

}  // namespace orv::broker
