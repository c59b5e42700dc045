/*
 * Stores stream chunks and presence events under rising sequence numbers and hands them to a
 * subscriber as encoded frames. In the stream ring a push stores, trims and then wakes the writer,
 * whose feed later calls pull to encode from the cursor onward. The cursor decides what is owed,
 * and that one figure both blocks trimming and shrinks the room the pump gets. The presence hub
 * works in two phases: a pulled replay first, then direct delivery from publish once replay_queued
 * has confirmed that nothing slipped in between. A new subscription number is what retires an
 * older feed in both.
 */
#include "nethost/nethost_ring.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "base/diag.hpp"
#include "ipc/output_frame.hpp"

namespace orv::nethost {

namespace {

// The largest value is never handed out, so one past a given number still fits and a cursor set to
// seq + 1 cannot wrap to 0.
std::uint64_t take_seq(std::uint64_t& next) {
  if (next == std::numeric_limits<std::uint64_t>::max()) base::fatal("sequence counter overflow");
  return next++;
}

// A writer that missed its write bound drops every later frame: its brain stopped reading.
// Letting it go spares encoding frames nobody will get; the brain resumes by subscribing again.
void deliver_to(ipc::ConnWriterHandle& subscriber, base::Bytes frame) {
  if (!subscriber) return;
  write_to_subscriber(subscriber, std::move(frame));
  if (subscriber->broken()) subscriber.reset();
}

}  // namespace

StreamRing::StreamRing(std::uint64_t stream_id, std::uint64_t capacity,
                       std::shared_ptr<RetainedBytes> retained)
    : stream_id_(stream_id), capacity_(capacity), retained_(std::move(retained)) {
  if (retained_) retained_->open_stream();
}

StreamRing::~StreamRing() {
  // Must come first: let_go_oldest refuses owed entries, so with a subscriber still set the loop
  // below could spin forever.
  subscriber_.reset();
  set_owed(0, 0);
  while (!entries_.empty()) let_go_oldest();
  // Pairs with open_stream in the constructor; finish has already made this call for an ended
  // ring.
  if (retained_ && !ended_) retained_->close_stream();
}

// Passes only the difference to the budget. With 100 bytes owed, a new total of 160 adds 60, and a
// new total of 30 removes 70.
void StreamRing::set_owed(std::uint64_t bytes, std::uint64_t entries) {
  if (retained_ && bytes > owed_) retained_->add_owed(bytes - owed_);
  const std::uint64_t fell = owed_ > bytes ? owed_ - bytes : 0;
  owed_ = bytes;
  owed_entries_ = entries;
  if (retained_ && fell > 0) retained_->remove_owed(fell);
}

void StreamRing::restart(ipc::ConnWriterHandle writer, std::uint64_t next) {
  subscriber_ = std::move(writer);
  // The number rises even when the writer is null, so a feed still queued for the old subscription
  // gets Finished from pull. Writer and cursor must both be set before the count below, because
  // owes reads both. With chunks 5 to 9 held and next at 7, three chunks are owed and the boundary
  // is 10.
  cursor_ = StreamCursor{.subscription = cursor_.subscription + 1,
                         .next = next,
                         .boundary = next_seq_,
                         .boundary_given = false,
                         .end_given = false};
  cursor_entry_ = entries_.end();
  std::uint64_t bytes = 0;
  std::uint64_t count = 0;
  for (const auto& entry : entries_)
    if (owes(entry)) {
      bytes += entry.bytes.size();
      ++count;
    }
  set_owed(bytes, count);
  tell_progress();
}

void StreamRing::keep(std::uint64_t seq, base::Bytes bytes, std::uint64_t* reserved) {
  std::uint64_t age = 0;
  held_ += bytes.size();
  if (retained_) {
    // Bytes the pump already reserved are in the budget's count. A 1000-byte chunk with 600
    // reserved uses up the 600 and adds only 400.
    const std::uint64_t counted = reserved ? std::min<std::uint64_t>(*reserved, bytes.size()) : 0;
    if (reserved) *reserved -= counted;
    retained_->add(bytes.size() - counted);
    age = retained_->take_age();
  }
  entries_.push_back(RingEntry{seq, std::move(bytes), age});
  if (owes(entries_.back())) set_owed(owed_ + entries_.back().bytes.size(), owed_entries_ + 1);
}

// Stops at the first owed chunk, so the ring may stay above its capacity. With capacity 4, chunks
// 0 to 5 and the cursor at 1, chunk 0 goes and five stay.
void StreamRing::trim() {
  while (entries_.size() > capacity_ && !owes(entries_.front())) let_go_oldest();
}

void StreamRing::wake_feed() {
  if (!subscriber_) return;
  if (!subscriber_->broken()) {
    subscriber_->wake_feeds();
    return;
  }
  // Its feed is gone with the writer's thread; nobody pulls from the cursor any more, so what
  // it was owed is owed to nobody. The brain resumes by subscribing again.
  restart(nullptr, next_seq_);
}

void StreamRing::tell_progress() {
  if (!progress_) return;
  // Taken out before it runs, so it fires once, and a hook registered while it runs is not
  // overwritten.
  const std::function<void()> hook = std::exchange(progress_, nullptr);
  hook();
}

void StreamRing::on_progress(std::function<void()> hook) { progress_ = std::move(hook); }

void StreamRing::push(base::Bytes bytes, std::uint64_t* reserved) {
  keep(take_seq(next_seq_), std::move(bytes), reserved);
  trim();
  wake_feed();
}

// Trims and wakes once for the whole batch. With capacity 4 and no subscriber, six chunks pushed
// into an empty new ring are numbered 0 to 5 and only 2 to 5 remain.
void StreamRing::push_all(std::vector<base::Bytes> chunks, std::uint64_t* reserved) {
  for (auto& bytes : chunks) keep(take_seq(next_seq_), std::move(bytes), reserved);
  trim();
  wake_feed();
}

std::optional<std::uint64_t> StreamRing::oldest_age() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.front().age;
}

std::optional<std::uint64_t> StreamRing::oldest_unowed_age() const {
  // Entries are in seq order and a subscription is owed those from its cursor on, so the front
  // is the one to look at.
  if (entries_.empty() || owes(entries_.front())) return std::nullopt;
  return entries_.front().age;
}

// Refusing owed chunks also keeps cursor_entry_ valid: the entry it points to is owed while the
// subscription stands, and restart resets it to the end.
void StreamRing::let_go_oldest() {
  if (entries_.empty() || owes(entries_.front())) return;
  const std::size_t size = entries_.front().bytes.size();
  entries_.pop_front();
  held_ -= size;
  if (retained_) retained_->remove(size);
}

void StreamRing::finish(bool complete, std::string cause) {
  // The first outcome stands, and the budget sees the stream close once.
  if (ended_) return;
  ended_ = true;
  broken_ = !complete;
  cause_ = std::move(cause);
  if (retained_) retained_->close_stream();
  // A feed that had caught up answered Idle, so it needs another pull to give the end.
  wake_feed();
}

std::uint64_t StreamRing::subscribe(ipc::ConnWriterHandle writer, std::uint64_t from_seq) {
  // An empty ring uses the head as its oldest, which keeps the clamp's lower bound from exceeding
  // its upper one. With chunks 5 to 9 held, from_seq 2 starts at 5, 7 at 7 and 50 at 10.
  const std::uint64_t oldest = entries_.empty() ? next_seq_ : entries_.front().seq;
  restart(std::move(writer), std::clamp(from_seq, oldest, next_seq_));
  return cursor_.subscription;
}

void StreamRing::unsubscribe(const ipc::ConnWriterHandle& writer) {
  // A late unsubscribe from a replaced connection must not end its successor's subscription.
  if (!same_writer(subscriber_, writer)) return;
  restart(nullptr, next_seq_);
}

ipc::ConnWriterHandle StreamRing::release_subscriber() {
  // Copied before restart clears the member, so the ring's own release is not the last one.
  ipc::ConnWriterHandle writer = subscriber_;
  if (writer) restart(nullptr, next_seq_);
  return writer;
}

StreamRing::Entries::iterator StreamRing::at_cursor() {
  if (cursor_entry_ != entries_.end() && cursor_entry_->seq == cursor_.next) return cursor_entry_;
  // From the newest back: a cursor that kept up is near the head.
  auto it = entries_.end();
  while (it != entries_.begin() && std::prev(it)->seq >= cursor_.next) --it;
  return it;
}

bool StreamRing::give_end(base::Bytes& frames) {
  // The end waits until every chunk has been given. Its frames carry next_seq_, one past the last
  // chunk.
  if (!ended_ || cursor_.end_given || cursor_.next != next_seq_) return false;
  if (broken_) {
    const base::Bytes cut = stream_cut_frame(stream_id_, next_seq_, cause_);
    frames.insert(frames.end(), cut.begin(), cut.end());
  }
  const base::Bytes eof = stream_eof_frame(stream_id_, next_seq_);
  frames.insert(frames.end(), eof.begin(), eof.end());
  cursor_.end_given = true;
  return true;
}

ipc::FeedStep StreamRing::pull(std::uint64_t subscription, base::Bytes& frames, std::size_t room) {
  if (subscription != cursor_.subscription || !subscriber_ || cursor_.end_given)
    return ipc::FeedStep::Finished;
  const std::size_t limit = std::min(REPLAY_BATCH_BYTES, room);
  auto it = at_cursor();
  // Counted down locally, so the budget hears of the whole batch once, after the loop.
  std::uint64_t bytes = owed_;
  std::uint64_t count = owed_entries_;
  const std::uint64_t from = cursor_.next;
  for (; it != entries_.end(); ++it) {
    // Checked before appending, so one chunk goes out however large it is, and a batch can
    // overshoot by one frame. Under a 256 KiB limit, frames of 100 KiB stop after the third, at
    // 300 KiB.
    if (!frames.empty() && frames.size() >= limit) break;
    // The replay ends at its boundary, so the writer learns exactly where it is.
    if (!cursor_.boundary_given && it->seq >= cursor_.boundary) break;
    (void)ipc::append_chunk_frame(frames, "net-stream-data", "stream_id", stream_id_, it->seq, it->bytes);
    cursor_.next = it->seq + 1;
    bytes -= it->bytes.size();
    --count;
  }
  cursor_entry_ = it;
  if (cursor_.next != from) {
    set_owed(bytes, count);
    tell_progress();
  }
  const bool ended_here = give_end(frames);
  // The batch that reaches the boundary ends there (the loop stops at it): the writer lets
  // what the connection was sent after the subscription follow it (through_boundary).
  if (!cursor_.boundary_given && cursor_.next >= cursor_.boundary) cursor_.boundary_given = true;
  // Returned only after the boundary is marked, because stream_feed asks through_boundary right
  // after this pull.
  if (ended_here) return ipc::FeedStep::Finished;
  // With the boundary at 10 and the head at 12, the pull that stops at 10 answers More; once 10
  // and 11 are given the answer is Idle.
  if (cursor_.next == next_seq_) return ipc::FeedStep::Idle;
  return ipc::FeedStep::More;
}

PumpRoom StreamRing::pump_room() {
  // Checked here too because wake_feed runs only on a push or a finish. Letting go first means a
  // dead writer's debt does not reduce the room.
  if (subscriber_ && subscriber_->broken()) restart(nullptr, next_seq_);
  const std::uint64_t share = retained_ ? retained_->share() : std::numeric_limits<std::uint64_t>::max();
  // Compared before subtracting, since unsigned values would wrap. A share of 1000 with 300 owed
  // leaves 700; with 1200 owed it leaves 0.
  return PumpRoom{.bytes = share > owed_ ? share - owed_ : 0,
                  .frames = capacity_ > owed_entries_ ? capacity_ - owed_entries_ : 0};
}

ipc::Feed stream_feed(const std::shared_ptr<base::Guarded<StreamRing>>& ring, std::uint64_t subscription) {
  return [weak = std::weak_ptr(ring), subscription](ipc::FeedBatch& out) {
    const auto held = weak.lock();
    if (!held) return ipc::FeedStep::Finished;
    // The pull and the boundary check share one lock hold, so no new subscription can come between
    // them.
    return held->with([&](StreamRing& r) {
      const auto step = r.pull(subscription, out.frames, out.room);
      out.at_boundary = r.through_boundary(subscription);
      return step;
    });
  };
}

void subscribe_with_replay(const std::shared_ptr<base::Guarded<StreamRing>>& ring,
                           const ipc::ConnWriterHandle& writer, std::uint64_t from_seq) {
  // The ring's lock is released before the feed is added. A chunk pushed in between is already
  // owed, so the ring keeps it for the feed.
  const std::uint64_t subscription = ring->with([&](StreamRing& r) { return r.subscribe(writer, from_seq); });
  (void)writer->add_ordered_feed(stream_feed(ring, subscription));
}

void PresenceHub::deliver(base::Bytes frame) { deliver_to(subscriber_, std::move(frame)); }

void PresenceHub::publish(std::string kind, std::uint64_t conn_id, std::string remote_id_hex) {
  const std::uint64_t seq = take_seq(next_seq_);
  entries_.push_back(ipc::NetPresenceEvent{seq, std::move(kind), conn_id, std::move(remote_id_hex)});
  while (entries_.size() > capacity_) entries_.pop_front();
  if (!subscriber_) return;
  // While a replay stands, the event is only stored and the feed woken; sending it directly could
  // put it ahead of older events still to be replayed.
  if (!replay_.next) {
    deliver(presence_frame(entries_.back()));
  } else if (subscriber_->broken()) {
    subscriber_.reset();
    replay_ =
        ReplayCursor{.subscription = replay_.subscription + 1, .next = std::nullopt, .end_given = false};
  } else {
    subscriber_->wake_feeds();
  }
}

std::uint64_t PresenceHub::subscribe(ipc::ConnWriterHandle writer, std::uint64_t from_seq) {
  subscriber_ = std::move(writer);
  // from_seq is not clamped: replay skips events below it, and starts at the oldest held when that
  // is higher.
  replay_ = ReplayCursor{.subscription = replay_.subscription + 1,
                         .next = from_seq,
                         .end_given = false,
                         .boundary = next_seq_,
                         .through = false};
  return replay_.subscription;
}

void PresenceHub::unsubscribe(const ipc::ConnWriterHandle& writer) {
  if (!same_writer(subscriber_, writer)) return;
  subscriber_.reset();
  replay_ = ReplayCursor{.subscription = replay_.subscription + 1, .next = std::nullopt, .end_given = false};
}

ipc::ConnWriterHandle PresenceHub::release_subscriber() {
  ipc::ConnWriterHandle writer = subscriber_;
  if (writer) unsubscribe(writer);
  return writer;
}

ipc::FeedStep PresenceHub::replay(std::uint64_t subscription, base::Bytes& frames, std::size_t room) {
  if (subscription != replay_.subscription || !replay_.next || !subscriber_) return ipc::FeedStep::Finished;
  std::uint64_t& next = *replay_.next;
  for (const auto& event : entries_) {
    if (event.seq < next) continue;
    // The boundary: this batch ends here, so nothing that came after the subscription goes
    // ahead of what the connection was sent after it.
    if (!replay_.through && event.seq >= replay_.boundary) {
      replay_.through = true;
      return ipc::FeedStep::More;
    }
    if (!frames.empty() && frames.size() >= std::min(REPLAY_BATCH_BYTES, room)) return ipc::FeedStep::More;
    const base::Bytes frame = presence_frame(event);
    frames.insert(frames.end(), frame.begin(), frame.end());
    next = event.seq + 1;
  }
  // Brings the cursor level with the head even if no event matched, as replay_queued requires.
  next = next_seq_;
  replay_.through = true;
  return ipc::FeedStep::Idle;
}

// Switches to direct delivery only if nothing was published since the last pull. If replay stopped
// at 10 and event 10 then arrived, the head is 11, so the replay stays on and its next pull gives
// that event.
void PresenceHub::replay_queued(std::uint64_t subscription) {
  if (subscription != replay_.subscription || !replay_.next || *replay_.next != next_seq_) return;
  replay_.next.reset();
}

}  // namespace orv::nethost
