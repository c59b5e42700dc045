#include "broker/subscriber_feeds.hpp"

#include <vector>

namespace orv::broker {

namespace {

// Raises `cursor` to `value` unless it is already there or beyond.
void raise_to(std::atomic<std::uint64_t>& cursor, std::uint64_t value) {
  std::uint64_t current = cursor.load(std::memory_order_acquire);
  while (current < value && !cursor.compare_exchange_weak(current, value, std::memory_order_acq_rel,
                                                          std::memory_order_acquire)) {
  }
}

// The events a feed finds queued when its connection's writer pulls, encoded back to back and
// written in one go: a program that writes fast then costs one write and one wake-up of the
// brain per batch instead of per chunk. Each event is still a whole frame of its own.
class FrameBatch {
 public:
  explicit FrameBatch(std::uint64_t session_id) : session_id_(session_id) {}

  // Whether a frame of `size` bytes goes behind what is batched; one that does not goes first
  // in the next batch (the writer takes at most one frame's limit per write).
  bool fits(std::size_t size) const {
    return bytes_.empty() || bytes_.size() + size <= ipc::MAX_WRITER_FRAME_BODY;
  }
  // False when the frame is empty: its event could not be encoded (the writer would drop it).
  bool add_frame(base::ByteView frame) {
    if (frame.empty()) return false;
    bytes_.insert(bytes_.end(), frame.begin(), frame.end());
    return true;
  }
  // The chunk's "output" frame, built in place.
  bool add_output(std::uint64_t seq, base::ByteView chunk) {
    return ipc::append_output_frame(bytes_, session_id_, seq, chunk).ok();
  }
  bool full() const { return bytes_.size() >= BATCH_BYTES; }
  base::Bytes take() { return std::move(bytes_); }

 private:
  static constexpr std::size_t BATCH_BYTES = 256 * 1024;
  std::uint64_t session_id_;
  base::Bytes bytes_;
};

// Moves the resume cursor past each delivered output, in order, unless a newer controller moved
// it elsewhere meanwhile.
void advance_resume(std::atomic<std::uint64_t>& resume_seq, const std::vector<std::uint64_t>& delivered) {
  for (std::uint64_t seq : delivered) {
    std::uint64_t expected = seq;
    resume_seq.compare_exchange_strong(expected, seq + 1, std::memory_order_acq_rel,
                                       std::memory_order_acquire);
  }
}

// The cursor moves once the outputs reached the brain's socket, on the writer's thread: output
// still queued when the connection breaks was never delivered.
ipc::ConnWriter::WrittenHook advance_when_written(std::shared_ptr<std::atomic<std::uint64_t>> resume_seq,
                                                  std::vector<std::uint64_t> delivered) {
  return [resume_seq = std::move(resume_seq), delivered = std::move(delivered)] {
    advance_resume(*resume_seq, delivered);
  };
}

using FeedStep = ipc::ConnWriter::FeedStep;

// Items a feed takes in one pull at most, so a controller kept behind the ring by a fast
// program, which finds only chunks the ring let go, still hands its writer's thread back.
constexpr std::size_t ITEMS_PER_PULL = 1024;

// An item that leaves a queue for a batch: in it, already gone from the ring (nothing to
// write), left for the next batch, or unencodable (the feed ends).
enum class Added : std::uint8_t { Yes, Gone, NoRoom, Failed };

// An "output" item: the viewers' frame when one of them still holds it (encoded once for
// everybody), otherwise the chunk encoded here.
Added add_controller_output(FrameBatch& batch, const ControllerOutput& out) {
  if (auto frame = out.shared.lock()) {
    if (!batch.fits(frame->bytes().size())) return Added::NoRoom;
    return batch.add_frame(frame->bytes()) ? Added::Yes : Added::Failed;
  }
  if (!out.taken) return Added::Gone;
  if (!batch.fits(ipc::output_frame_bound(out.taken->size()))) return Added::NoRoom;
  return batch.add_output(out.seq, *out.taken) ? Added::Yes : Added::Failed;
}

// The ring entries a new subscriber asked for, read from its cursor a batch at a time: Idle
// once all are batched, Finished when one cannot be encoded. `last` is the last seq batched.
FeedStep replay_into(FrameBatch& batch, const OutputRing& ring, ReplayCursor& cursor,
                     std::optional<std::uint64_t>& last) {
  while (cursor.next < cursor.end && !batch.full()) {
    const auto entry = ring.at_or_after(cursor.next);
    if (!entry || entry->first >= cursor.end) {
      cursor.next = cursor.end;
      break;
    }
    const auto& [seq, bytes] = *entry;
    if (!batch.fits(ipc::output_frame_bound(bytes->size()))) return FeedStep::More;
    if (!batch.add_output(seq, *bytes)) return FeedStep::Finished;
    last = seq;
    cursor.next = seq + 1;
  }
  return cursor.next < cursor.end ? FeedStep::More : FeedStep::Idle;
}

// What a feed gives once its queue is closed and drained: the session's last frame, when it
// has one, then nothing ever again.
FeedStep write_last(LastFrame& last_frame, FrameBatch& batch) {
  const base::Bytes frame = last_frame.copy();
  if (frame.empty()) return FeedStep::Finished;
  if (!batch.fits(frame.size())) return FeedStep::More;
  (void)batch.add_frame(frame);
  return FeedStep::Finished;
}

FeedStep controller_step(ControllerFeed& feed, ipc::ConnWriter::FeedBatch& out) {
  FrameBatch batch(feed.session_id);
  if (feed.replay.next < feed.replay.end) {
    std::optional<std::uint64_t> last;
    const FeedStep step = replay_into(batch, *feed.ring, feed.replay, last);
    out.frames = batch.take();
    if (last)
      out.on_written = [resume_seq = feed.resume_seq, next = *last + 1] { raise_to(*resume_seq, next); };
    // The replay goes in batches of its own; the queue follows at the next pull.
    return step == FeedStep::Idle ? FeedStep::More : step;
  }
  std::vector<std::uint64_t> delivered;  // output seqs in the batch, in order
  FeedStep step = FeedStep::More;
  for (std::size_t taken = 0; taken < ITEMS_PER_PULL && !batch.full(); ++taken) {
    if (!feed.next) {
      ControllerOutput item;
      const auto status = feed.queue.try_receive(item, take_controller_output);
      if (status == base::ReceiveStatus::Closed) {
        step = write_last(*feed.last_frame, batch);
        break;
      }
      if (status != base::ReceiveStatus::Item) {
        step = FeedStep::Idle;
        break;
      }
      feed.next = std::move(item);
    }
    const Added added = add_controller_output(batch, *feed.next);
    if (added == Added::NoRoom) break;
    if (added == Added::Failed) {
      step = FeedStep::Finished;
      break;
    }
    if (added == Added::Yes) delivered.push_back(feed.next->seq);
    feed.next.reset();
  }
  out.frames = batch.take();
  if (!delivered.empty()) out.on_written = advance_when_written(feed.resume_seq, std::move(delivered));
  return step;
}

FeedStep viewer_batch(ViewerFeed& feed, FrameBatch& batch) {
  if (!feed.started) {
    feed.started = true;
    if (!batch.add_frame(feed.size_frame)) return FeedStep::Finished;
    feed.size_frame = {};
  }
  if (feed.replay.next < feed.replay.end) {
    std::optional<std::uint64_t> last;
    const FeedStep step = replay_into(batch, *feed.ring, feed.replay, last);
    if (step != FeedStep::Idle) return step;
  }
  for (std::size_t taken = 0; taken < ITEMS_PER_PULL && !batch.full(); ++taken) {
    if (!feed.next) {
      ipc::SharedFrame frame;
      const auto status = feed.queue.try_receive(frame);
      if (status == base::ReceiveStatus::Closed) return write_last(*feed.last_frame, batch);
      if (status != base::ReceiveStatus::Item) return FeedStep::Idle;
      feed.next = std::move(frame);
    }
    const base::ByteView bytes = (*feed.next)->bytes();
    if (!batch.fits(bytes.size())) return FeedStep::More;
    if (!batch.add_frame(bytes)) return FeedStep::Finished;
    feed.next.reset();
  }
  return FeedStep::More;
}

FeedStep viewer_step(ViewerFeed& feed, ipc::ConnWriter::FeedBatch& out) {
  FrameBatch batch(feed.session_id);
  const FeedStep step = viewer_batch(feed, batch);
  out.frames = batch.take();
  return step;
}

}  // namespace

ipc::ConnWriter::Feed controller_feed(ControllerFeed feed) {
  auto held = std::make_shared<ControllerFeed>(std::move(feed));
  return [held](ipc::ConnWriter::FeedBatch& out) { return controller_step(*held, out); };
}

ipc::ConnWriter::Feed viewer_feed(ViewerFeed feed) {
  auto held = std::make_shared<ViewerFeed>(std::move(feed));
  return [held](ipc::ConnWriter::FeedBatch& out) { return viewer_step(*held, out); };
}

}  // namespace orv::broker
