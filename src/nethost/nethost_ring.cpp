#include "nethost/nethost_ring.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/diag.hpp"
#include "ipc/output_frame.hpp"

namespace orv::nethost {

namespace {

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

StreamRing::~StreamRing() {
  set_owed(0);
  while (!entries_.empty()) let_go_oldest();
}

void StreamRing::set_owed(std::uint64_t bytes) {
  if (retained_ && bytes > owed_) retained_->add_owed(bytes - owed_);
  if (retained_ && bytes < owed_) retained_->remove_owed(owed_ - bytes);
  owed_ = bytes;
}

void StreamRing::restart_replay(std::optional<std::uint64_t> next) {
  replay_ = ReplayCursor{.subscription = replay_.subscription + 1,
                         .next = next,
                         .end_given = false,
                         .boundary = next_seq_,
                         .through = false};
  std::uint64_t owed = 0;
  for (const auto& entry : entries_)
    if (owes(entry)) owed += entry.bytes.size();
  set_owed(owed);
}

void StreamRing::deliver(base::Bytes frame) { deliver_to(subscriber_, std::move(frame)); }

void StreamRing::keep(std::uint64_t seq, base::Bytes bytes) {
  std::uint64_t age = 0;
  if (retained_) {
    retained_->add(bytes.size());
    age = retained_->take_age();
  }
  entries_.push_back(RingEntry{seq, std::move(bytes), age});
  if (owes(entries_.back())) set_owed(owed_ + entries_.back().bytes.size());
}

void StreamRing::wake_replay() {
  if (!subscriber_) return;
  if (!subscriber_->broken()) {
    subscriber_->wake_feeds();
    return;
  }
  // Its feed is gone with the writer's thread; nobody pulls the replay any more.
  subscriber_.reset();
  restart_replay(std::nullopt);
  tell_progress();
}

void StreamRing::tell_progress() {
  if (!progress_) return;
  const std::function<void()> hook = std::exchange(progress_, nullptr);
  hook();
}

void StreamRing::push(base::Bytes bytes) {
  const std::uint64_t seq = take_seq(next_seq_);
  const bool direct = subscriber_ && !replay_.next;
  if (direct) deliver(stream_data_frame(stream_id_, seq, bytes));
  keep(seq, std::move(bytes));
  while (entries_.size() > capacity_) let_go_oldest();
  if (!direct) wake_replay();
}

void StreamRing::push_all(std::vector<base::Bytes> chunks) {
  const bool direct = subscriber_ && !replay_.next;
  base::Bytes frames;
  for (auto& bytes : chunks) {
    const std::uint64_t seq = take_seq(next_seq_);
    if (direct) (void)ipc::append_chunk_frame(frames, "net-stream-data", "stream_id", stream_id_, seq, bytes);
    keep(seq, std::move(bytes));
  }
  while (entries_.size() > capacity_) let_go_oldest();
  if (!direct)
    wake_replay();
  else if (!frames.empty())
    deliver(std::move(frames));
}

std::optional<std::uint64_t> StreamRing::oldest_age() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.front().age;
}

std::optional<std::uint64_t> StreamRing::oldest_unowed_age() const {
  // Entries are in seq order and a replay owes those from its cursor on, so the front is the
  // one to look at.
  if (entries_.empty() || owes(entries_.front())) return std::nullopt;
  return entries_.front().age;
}

void StreamRing::let_go_oldest() {
  if (entries_.empty()) return;
  const std::size_t size = entries_.front().bytes.size();
  // Past the capacity only; the pump waits long before a replay falls that far behind.
  if (owes(entries_.front())) set_owed(owed_ - size);
  if (retained_) retained_->remove(size);
  entries_.pop_front();
}

void StreamRing::finish(bool complete) {
  ended_ = true;
  broken_ = !complete;
  if (subscriber_ && !replay_.next)
    deliver(stream_eof_frame(stream_id_, next_seq_));
  else
    wake_replay();
}

std::uint64_t StreamRing::subscribe(ipc::ConnWriterHandle writer, std::uint64_t from_seq) {
  subscriber_ = std::move(writer);
  restart_replay(from_seq);
  tell_progress();
  return replay_.subscription;
}

void StreamRing::unsubscribe(const ipc::ConnWriterHandle& writer) {
  if (!same_writer(subscriber_, writer)) return;
  subscriber_.reset();
  restart_replay(std::nullopt);
  tell_progress();
}

ipc::FeedStep StreamRing::replay(std::uint64_t subscription, base::Bytes& frames, std::size_t room) {
  if (subscription != replay_.subscription || !replay_.next || !subscriber_) return ipc::FeedStep::Finished;
  std::uint64_t& next = *replay_.next;
  tell_progress();
  for (const auto& entry : entries_) {
    if (entry.seq < next) continue;
    // The boundary: this batch ends here, so nothing that came after the subscription goes
    // ahead of what the connection was sent after it.
    if (!replay_.through && entry.seq >= replay_.boundary) {
      replay_.through = true;
      return ipc::FeedStep::More;
    }
    if (!frames.empty() && frames.size() >= std::min(REPLAY_BATCH_BYTES, room)) return ipc::FeedStep::More;
    (void)ipc::append_chunk_frame(frames, "net-stream-data", "stream_id", stream_id_, entry.seq, entry.bytes);
    next = entry.seq + 1;
    set_owed(owed_ - entry.bytes.size());
  }
  // Everything held is in; what the ring let go before the replay reached it is passed over.
  next = next_seq_;
  replay_.through = true;
  set_owed(0);
  if (ended_ && !replay_.end_given) {
    const base::Bytes eof = stream_eof_frame(stream_id_, next_seq_);
    frames.insert(frames.end(), eof.begin(), eof.end());
    replay_.end_given = true;
  }
  return ipc::FeedStep::Idle;
}

void StreamRing::replay_queued(std::uint64_t subscription) {
  if (subscription != replay_.subscription || !replay_.next) return;
  if (*replay_.next != next_seq_ || replay_.end_given != ended_) return;
  replay_.next.reset();
  set_owed(0);
  tell_progress();
}

bool StreamRing::replay_holds_pump(std::uint64_t incoming) {
  if (!subscriber_ || !replay_.next) return false;
  if (subscriber_->broken()) {
    // Nobody pulls this replay any more: what it was owed is owed to nobody.
    wake_replay();
    return false;
  }
  if (next_seq_ - *replay_.next >= std::max<std::uint64_t>(capacity_ / 4, 1)) return true;
  return retained_ && !retained_->owed_fits(incoming);
}

void StreamRing::on_replay_progress(std::function<void()> hook) { progress_ = std::move(hook); }

void PresenceHub::deliver(base::Bytes frame) { deliver_to(subscriber_, std::move(frame)); }

void PresenceHub::publish(std::string kind, std::uint64_t conn_id, std::string remote_id_hex) {
  const std::uint64_t seq = take_seq(next_seq_);
  entries_.push_back(ipc::NetPresenceEvent{seq, std::move(kind), conn_id, std::move(remote_id_hex)});
  while (entries_.size() > capacity_) entries_.pop_front();
  if (!subscriber_) return;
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

ipc::FeedStep PresenceHub::replay(std::uint64_t subscription, base::Bytes& frames, std::size_t room) {
  if (subscription != replay_.subscription || !replay_.next || !subscriber_) return ipc::FeedStep::Finished;
  std::uint64_t& next = *replay_.next;
  for (const auto& event : entries_) {
    if (event.seq < next) continue;
    if (!replay_.through && event.seq >= replay_.boundary) {
      replay_.through = true;
      return ipc::FeedStep::More;
    }
    if (!frames.empty() && frames.size() >= std::min(REPLAY_BATCH_BYTES, room)) return ipc::FeedStep::More;
    const base::Bytes frame = presence_frame(event);
    frames.insert(frames.end(), frame.begin(), frame.end());
    next = event.seq + 1;
  }
  next = next_seq_;
  replay_.through = true;
  return ipc::FeedStep::Idle;
}

void PresenceHub::replay_queued(std::uint64_t subscription) {
  if (subscription != replay_.subscription || !replay_.next || *replay_.next != next_seq_) return;
  replay_.next.reset();
}

}  // namespace orv::nethost
