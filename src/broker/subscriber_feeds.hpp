#pragma once
// A subscriber's feed: what its connection writer's thread pulls from the subscriber's queue
// (ipc/conn_writer.hpp), built into batches of whole frames. A controller's feed replays the
// ring from the seq it asked for, then takes its queue, and moves the session's resume cursor
// once a batch reached the socket; a viewer's gives "size" first, then the replay, then its
// queue. Once its queue is closed and drained, a feed writes the session's last frame ("exit"),
// if the session has one, and ends.
//
// A feed never takes the session's lock: it holds its queue's receiving half, the ring (read
// from a cursor, under the ring's own lock) and the session's shared atomics and last frame,
// never the session or the writer. The session takes a withdrawn subscriber's feed back from
// its writer, which drops all of that at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/bytes.hpp"
#include "base/queue.hpp"
#include "broker/output_ring.hpp"
#include "broker/session.hpp"
#include "ipc/conn_writer.hpp"
#include "ipc/output_frame.hpp"

namespace orv::broker {

// Where a new subscriber's replay stands in the ring: the next seq to write, and the first one
// its queue brings instead (the session's next seq when it attached). Chunks the ring let go
// before the replay reached them are passed over.
struct ReplayCursor {
  std::uint64_t next = 0;
  std::uint64_t end = 0;
};

// What a controller's feed holds between pulls. `ring` also keeps the chunks the queue refers
// to alive until they are written.
struct ControllerFeed {
  std::uint64_t session_id = 0;
  ReplayCursor replay;
  std::shared_ptr<const OutputRing> ring;
  base::QueueReceiver<ControllerOutput> queue;
  std::optional<ControllerOutput> next;  // taken off the queue, not yet in a batch
  std::shared_ptr<std::atomic<std::uint64_t>> resume_seq;
  std::shared_ptr<LastFrame> last_frame;
};

// A viewer's feed: "size" first, then the replay, then its queue.
struct ViewerFeed {
  std::uint64_t session_id = 0;
  base::Bytes size_frame;
  bool started = false;
  ReplayCursor replay;
  std::shared_ptr<const OutputRing> ring;
  base::QueueReceiver<ipc::SharedFrame> queue;
  std::optional<ipc::SharedFrame> next;  // taken off the queue, not yet in a batch
  std::shared_ptr<LastFrame> last_frame;
};

// The feeds the writer runs; each takes its record whole.
ipc::ConnWriter::Feed controller_feed(ControllerFeed feed);
ipc::ConnWriter::Feed viewer_feed(ViewerFeed feed);

}  // namespace orv::broker
