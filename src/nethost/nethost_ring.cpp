#include "nethost/nethost_ring.hpp"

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
  while (!entries_.empty()) let_go_oldest();
}

void StreamRing::deliver(base::Bytes frame) { deliver_to(subscriber_, std::move(frame)); }

void StreamRing::keep(std::uint64_t seq, base::Bytes bytes) {
  std::uint64_t age = 0;
  if (retained_) {
    retained_->add(bytes.size());
    age = retained_->take_age();
  }
  entries_.push_back(RingEntry{seq, std::move(bytes), age});
}

void StreamRing::push(base::Bytes bytes) {
  const std::uint64_t seq = take_seq(next_seq_);
  if (subscriber_) deliver(stream_data_frame(stream_id_, seq, bytes));
  keep(seq, std::move(bytes));
  while (entries_.size() > capacity_) let_go_oldest();
}

void StreamRing::push_all(std::vector<base::Bytes> chunks) {
  base::Bytes frames;
  for (auto& bytes : chunks) {
    const std::uint64_t seq = take_seq(next_seq_);
    if (subscriber_)
      (void)ipc::append_chunk_frame(frames, "net-stream-data", "stream_id", stream_id_, seq, bytes);
    keep(seq, std::move(bytes));
  }
  while (entries_.size() > capacity_) let_go_oldest();
  if (subscriber_ && !frames.empty()) deliver(std::move(frames));
}

std::optional<std::uint64_t> StreamRing::oldest_age() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.front().age;
}

void StreamRing::let_go_oldest() {
  if (entries_.empty()) return;
  if (retained_) retained_->remove(entries_.front().bytes.size());
  entries_.pop_front();
}

void StreamRing::finish(bool complete) {
  ended_ = true;
  broken_ = !complete;
  if (subscriber_) deliver(stream_eof_frame(stream_id_, next_seq_));
}

void StreamRing::subscribe(ipc::ConnWriterHandle writer, std::uint64_t from_seq) {
  subscriber_ = std::move(writer);
  for (const auto& entry : entries_) {
    if (!subscriber_) return;
    if (entry.seq >= from_seq) deliver(stream_data_frame(stream_id_, entry.seq, entry.bytes));
  }
  if (ended_ && subscriber_) deliver(stream_eof_frame(stream_id_, next_seq_));
}

void StreamRing::unsubscribe(const ipc::ConnWriterHandle& writer) {
  if (same_writer(subscriber_, writer)) subscriber_.reset();
}

void PresenceHub::deliver(base::Bytes frame) { deliver_to(subscriber_, std::move(frame)); }

void PresenceHub::publish(std::string kind, std::uint64_t conn_id, std::string remote_id_hex) {
  const std::uint64_t seq = take_seq(next_seq_);
  entries_.push_back(ipc::NetPresenceEvent{seq, std::move(kind), conn_id, std::move(remote_id_hex)});
  while (entries_.size() > capacity_) entries_.pop_front();
  if (subscriber_) deliver(presence_frame(entries_.back()));
}

void PresenceHub::subscribe(ipc::ConnWriterHandle writer, std::uint64_t from_seq) {
  subscriber_ = std::move(writer);
  for (const auto& event : entries_) {
    if (!subscriber_) return;
    if (event.seq >= from_seq) deliver(presence_frame(event));
  }
}

void PresenceHub::unsubscribe(const ipc::ConnWriterHandle& writer) {
  if (same_writer(subscriber_, writer)) subscriber_.reset();
}

}  // namespace orv::nethost
