#include "broker/fanout.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "broker/dispatch.hpp"
#include "broker/session_lock.hpp"
#include "ipc/msg.hpp"

namespace orv::broker {

void OutputRing::push(std::uint64_t seq, ipc::OutputChunk chunk) {
  ipc::OutputChunk gone;  // let go after the lock, so a reader never waits for a chunk's free
  base::MutexLock lock(mutex_);
  entries_.emplace_back(seq, std::move(chunk));
  if (entries_.size() <= capacity_) return;
  gone = std::move(entries_.front().second);
  entries_.pop_front();
}

std::optional<OutputRing::Entry> OutputRing::at_or_after(std::uint64_t seq) const {
  base::MutexLock lock(mutex_);
  if (entries_.empty() || seq > entries_.back().first) return std::nullopt;
  const std::uint64_t first = entries_.front().first;
  if (seq <= first) return entries_.front();
  return entries_[static_cast<std::size_t>(seq - first)];
}

std::size_t OutputRing::size() const {
  base::MutexLock lock(mutex_);
  return entries_.size();
}

std::vector<OutputRing::Entry> OutputRing::entries() const {
  base::MutexLock lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

Session::~Session() {
  // A feed finds its queue closed only when it is pulled again: without the wake it would keep
  // the ring alive on its writer until that connection's next output.
  const std::vector<ipc::ConnWriterHandle> writers = subscriber_writers(*this);
  controller.reset();
  viewers.clear();
  for (const auto& writer : writers)
    if (writer) writer->wake_feeds();
}

namespace {

// Where a new subscriber's replay stands in the ring: the next seq to write, and the first one
// its queue brings instead (the session's next seq when it attached). Chunks the ring let go
// before the replay reached them are passed over.
struct ReplayCursor {
  std::uint64_t next = 0;
  std::uint64_t end = 0;
};

// What a controller's feed holds between pulls.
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
  // `room` is what the writer's queue has room for (ipc::FeedBatch::room): a batch is full at
  // that, or at its own bound, with at least one frame in it.
  FrameBatch(std::uint64_t session_id, std::size_t room)
      : session_id_(session_id), limit_(std::min(BATCH_BYTES, room)) {}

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
  bool full() const { return !bytes_.empty() && bytes_.size() >= limit_; }
  base::Bytes take() { return std::move(bytes_); }

 private:
  static constexpr std::size_t BATCH_BYTES = 256 * 1024;
  std::uint64_t session_id_;
  std::size_t limit_;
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

using FeedStep = ipc::FeedStep;

// Items a feed takes in one pull at most, so a feed of many small chunks still hands its
// writer's thread back to the other feeds.
constexpr std::size_t ITEMS_PER_PULL = 1024;

// An item that leaves a queue for a batch: in it, left for the next batch, or unencodable (the
// feed ends).
enum class Added : std::uint8_t { Yes, NoRoom, Failed };

// An "output" item: the viewers' frame when one of them still holds it (encoded once for
// everybody), otherwise the chunk encoded here.
Added add_controller_output(FrameBatch& batch, const ControllerOutput& out) {
  if (auto frame = out.shared.lock()) {
    if (!batch.fits(frame->bytes().size())) return Added::NoRoom;
    return batch.add_frame(frame->bytes()) ? Added::Yes : Added::Failed;
  }
  if (!out.chunk) return Added::Failed;
  if (!batch.fits(ipc::output_frame_bound(out.chunk->size()))) return Added::NoRoom;
  return batch.add_output(out.seq, *out.chunk) ? Added::Yes : Added::Failed;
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

FeedStep controller_step(ControllerFeed& feed, ipc::FeedBatch& out) {
  FrameBatch batch(feed.session_id, out.room);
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
      const auto status = feed.queue.try_receive(item);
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
    delivered.push_back(feed.next->seq);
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

FeedStep viewer_step(ViewerFeed& feed, ipc::FeedBatch& out) {
  FrameBatch batch(feed.session_id, out.room);
  const FeedStep step = viewer_batch(feed, batch);
  out.frames = batch.take();
  return step;
}

// The feeds a writer runs; each takes its record whole.
ipc::Feed controller_feed(ControllerFeed feed) {
  auto held = std::make_shared<ControllerFeed>(std::move(feed));
  return [held](ipc::FeedBatch& out) { return controller_step(*held, out); };
}

ipc::Feed viewer_feed(ViewerFeed feed) {
  auto held = std::make_shared<ViewerFeed>(std::move(feed));
  return [held](ipc::FeedBatch& out) { return viewer_step(*held, out); };
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

// Tells a subscriber's writer that its queue was given something or closed.
void wake(const ipc::ConnWriterHandle& writer) {
  if (writer) writer->wake_feeds();
}

// Takes a withdrawn subscriber's feed back from its writer: its queue, its replay and the ring's
// chunks it held go now, on this thread, however far behind its brain reads; what the feed
// already gave the writer is still written, ahead of anything sent after this.
void withdraw(const ipc::ConnWriterHandle& writer, const std::optional<ipc::FeedId>& feed) {
  if (writer && feed) writer->remove_feed(*feed);
}

// Removes the given viewers as evicted: each gets what its writer already holds of its feed,
// then "viewer_evicted", and nothing more.
void evict_viewers(Session& session, const std::vector<std::uint64_t>& ids) REQUIRES(session.capability()) {
  if (ids.empty()) return;
  for (auto id : ids) {
    auto it = session.viewers.find(id);
    if (it == session.viewers.end()) continue;
    const ViewerSlot slot = std::move(it->second);
    session.viewers.erase(it);
    withdraw(slot.writer, slot.feed);
    send_envelope(slot.writer, ipc::viewer_evicted_envelope(session.session_id));
  }
  publish_viewer_count(session);
}

// Offers one frame to every viewer, evicting those that refuse it.
void offer_to_viewers(Session& session, const ipc::SharedFrame& frame) REQUIRES(session.capability()) {
  std::vector<std::uint64_t> refused;
  for (auto& [id, viewer] : session.viewers) {
    if (viewer.queue.offer(frame) == base::OfferResult::Accepted)
      wake(viewer.writer);
    else
      refused.push_back(id);
  }
  evict_viewers(session, refused);
}

// When the controller's brain last read what its connection was sent (ConnWriter::last_progress).
Clock::time_point reading_since(const ControllerSlot& controller) {
  return controller.writer ? controller.writer->last_progress() : Clock::time_point{};
}

// A new subscriber's replay: from `from_seq` up to what its queue brings.
ReplayCursor replay_from(const Session& session, std::uint64_t from_seq) REQUIRES(session.capability()) {
  return ReplayCursor{.next = from_seq, .end = session.next_seq};
}

}  // namespace

void attach_subscriber(Session& session, const ipc::ConnWriterHandle& writer,
                       const std::optional<std::string>& by, std::uint64_t from_seq) {
  drop_controller_slot(session);
  (void)session.controller_generation->fetch_add(1, std::memory_order_acq_rel);
  auto [sender, receiver] = base::make_bounded_queue<ControllerOutput>(CONTROLLER_QUEUE_CAPACITY,
                                                                       base::lock_rank::SUBSCRIBER_QUEUE);
  // A broken writer drops the feed, and with it the queue's receiving half: the session's next
  // offer then finds the queue closed and lets the controller go.
  const auto feed = writer->add_feed(controller_feed(ControllerFeed{.session_id = session.session_id,
                                                                    .replay = replay_from(session, from_seq),
                                                                    .ring = session.ring,
                                                                    .queue = std::move(receiver),
                                                                    .next = std::nullopt,
                                                                    .resume_seq = session.resume_seq,
                                                                    .last_frame = session.last_frame}));
  session.controller = ControllerSlot{std::move(sender), by, Clock::now(), writer, feed};
  set_driven_by(session);
}

void attach_viewer(Session& session, const ipc::ConnWriterHandle& writer, std::uint64_t from_seq) {
  std::uint64_t id = session.next_viewer_id++;
  // "size" always encodes; the replay's frames are built by the feed, off the session's lock.
  auto size_frame = encode_envelope_frame(ipc::size_envelope(session.session_id, session.rows, session.cols));
  auto [sender, receiver] =
      base::make_bounded_queue<ipc::SharedFrame>(VIEWER_QUEUE_CAPACITY, base::lock_rank::SUBSCRIBER_QUEUE);
  const auto feed =
      writer->add_feed(viewer_feed(ViewerFeed{.session_id = session.session_id,
                                              .size_frame = std::move(size_frame).value_or(base::Bytes{}),
                                              .started = false,
                                              .replay = replay_from(session, from_seq),
                                              .ring = session.ring,
                                              .queue = std::move(receiver),
                                              .next = std::nullopt,
                                              .last_frame = session.last_frame}));
  session.viewers.emplace(id, ViewerSlot{std::move(sender), writer, feed});
}

std::optional<std::uint64_t> push_output(Session& session, base::ByteView bytes) {
  return push_output(session, ipc::make_output_chunk(bytes));
}

std::optional<std::uint64_t> push_output(Session& session, ipc::OutputChunk chunk) {
  std::uint64_t seq = session.next_seq++;
  // One copy of the bytes, kept by the ring and shared by every queue.
  session.ring->push(seq, chunk);
  ipc::SharedFrame frame;
  if (!session.viewers.empty()) {
    frame = std::make_shared<const ipc::QueuedFrame>(session.session_id, seq, chunk);
    offer_to_viewers(session, frame);
  }

  auto now = Clock::now();
  std::uint64_t generation = session.controller_generation->load(std::memory_order_acquire);
  if (!session.controller) return std::nullopt;
  switch (session.controller->queue.offer(ControllerOutput{.seq = seq, .chunk = chunk, .shared = frame})) {
    case base::OfferResult::Accepted:
      session.controller->last_ok = now;
      wake(session.controller->writer);
      return std::nullopt;
    case base::OfferResult::Closed:
      return generation;
    case base::OfferResult::Full: {
      // A brain that reads is not stalled, however long one chunk takes it to read: its queue
      // frees room only as whole chunks reach its socket, and a chunk of a few KiB takes a
      // brain reading a few KB/s longer than the bound.
      const Clock::time_point progress =
          std::max(session.controller->last_ok, reading_since(*session.controller));
      // A clock that went backwards counts as no time.
      auto waited = now > progress ? now - progress : Clock::duration::zero();
      if (waited >= CONTROLLER_STALL) return generation;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void drop_controller_if_current(Session& session, std::uint64_t generation) {
  if (session.controller_generation->load(std::memory_order_acquire) == generation) drop_controller(session);
}

void drop_controller(Session& session) {
  if (!session.controller) return;
  drop_controller_slot(session);
  set_driven_by(session);
}

void drop_controller_slot(Session& session) {
  if (!session.controller) return;
  const ControllerSlot slot = std::move(*session.controller);
  session.controller.reset();
  withdraw(slot.writer, slot.feed);
}

void detach_connection(Session& session, const ipc::ConnWriterHandle& writer) {
  if (session.controller && same_writer(session.controller->writer, writer)) drop_controller(session);
  bool removed = false;
  for (auto it = session.viewers.begin(); it != session.viewers.end();) {
    if (!same_writer(it->second.writer, writer)) {
      ++it;
      continue;
    }
    withdraw(it->second.writer, it->second.feed);
    it = session.viewers.erase(it);
    removed = true;
  }
  if (removed) publish_viewer_count(session);
}

void set_size(Session& session, std::uint16_t rows, std::uint16_t cols) {
  session.rows = rows;
  session.cols = cols;
  if (session.viewers.empty()) return;
  auto encoded = encode_envelope_frame(ipc::size_envelope(session.session_id, rows, cols));
  if (!encoded.ok()) return;
  offer_to_viewers(session, std::make_shared<const ipc::QueuedFrame>(std::move(encoded).value()));
}

std::vector<ipc::ConnWriterHandle> subscriber_writers(const Session& session) {
  std::vector<ipc::ConnWriterHandle> writers;
  if (session.controller) writers.push_back(session.controller->writer);
  for (const auto& [id, viewer] : session.viewers) writers.push_back(viewer.writer);
  return writers;
}

bool is_controller(const Session& session, const ipc::ConnWriterHandle& writer) {
  return session.controller && same_writer(session.controller->writer, writer);
}

std::optional<std::string> controller_by(const Session& session) {
  if (!session.controller) return std::nullopt;
  return session.controller->by;
}

void end_subscriptions(Session& session, base::Bytes last_frame) {
  session.last_frame->with([&](base::Bytes& frame) { frame = std::move(last_frame); });
  const std::vector<ipc::ConnWriterHandle> writers = subscriber_writers(session);
  session.controller.reset();
  session.viewers.clear();
  for (const auto& writer : writers) wake(writer);
}

void publish_viewer_count(Session& session) {
  if (session.endpoint.empty()) return;
  note_viewer_count(session.info, static_cast<std::uint32_t>(session.viewers.size()));
}

void set_driven_by(Session& session) {
  if (session.endpoint.empty()) return;
  note_driven_by(session.info, controller_by(session));
}

void output_sink(const SessionHandle& session, base::ByteView chunk) {
  std::optional<std::uint64_t> stale;
  ipc::OutputChunk copy = ipc::make_output_chunk(chunk);
  {
    SessionLock lock(*session);
    stale = push_output(*session, std::move(copy));
  }
  if (stale) {
    SessionLock lock(*session);
    drop_controller_if_current(*session, *stale);
  }
}

}  // namespace orv::broker
