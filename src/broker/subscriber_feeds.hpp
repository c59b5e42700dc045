#pragma once
// A subscriber's feed: what its connection writer's thread pulls from the subscriber's queue
// (ipc/conn_writer.hpp), built into batches of whole frames. A controller's feed replays the
// ring from the seq it asked for, then takes its queue, and moves the session's resume cursor
// once a batch reached the socket; a viewer's gives "size" first, then the replay, then its
// queue, and "viewer_evicted" last when the session let it go for a full queue.
//
// A feed never takes the session's lock: it holds its queue's receiving half, the ring and the
// session's shared atomics, never the session or the writer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/queue.hpp"
#include "broker/session.hpp"
#include "ipc/conn_writer.hpp"
#include "ipc/output_frame.hpp"

namespace orv::broker {

// Ring entries handed to a new subscriber's feed: references to the ring's own chunks.
using RingReplay = std::vector<std::pair<std::uint64_t, ipc::OutputChunk>>;

// What a controller's feed holds between pulls. `ring` is held only to keep the chunks the
// queue refers to alive until they are written.
struct ControllerFeed {
  std::uint64_t session_id = 0;
  RingReplay replay;
  std::size_t replayed = 0;
  std::shared_ptr<const OutputRing> ring;
  base::QueueReceiver<ControllerMsg> queue;
  std::optional<ControllerMsg> next;  // taken off the queue, not yet in a batch
  std::shared_ptr<std::atomic<std::uint64_t>> resume_seq;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::uint64_t mine = 0;
};

// A viewer's feed: "size" first, then the replay, then its queue; "viewer_evicted" last when
// the session let it go for a full queue.
struct ViewerFeed {
  std::uint64_t session_id = 0;
  base::Bytes size_frame;
  bool started = false;
  RingReplay replay;
  std::size_t replayed = 0;
  base::QueueReceiver<ipc::SharedFrame> queue;
  std::optional<ipc::SharedFrame> next;  // taken off the queue, not yet in a batch
  std::shared_ptr<std::atomic<bool>> evicted;
};

// The feeds the writer runs; each takes its record whole.
ipc::ConnWriter::Feed controller_feed(ControllerFeed feed);
ipc::ConnWriter::Feed viewer_feed(ViewerFeed feed);

}  // namespace orv::broker
