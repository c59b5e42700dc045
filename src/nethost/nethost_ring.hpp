#pragma once
// Numbered retention of what a network stream delivered (StreamRing) and of connection
// events (PresenceHub), so a brain that restarts can resume either without gaps or repeats.
//
// Each has at most one subscriber, a brain connection's writer, compared by handle identity.
// A new subscriber first gets the retained entries from a sequence number of its choice: its
// replay is a feed (replay_feed) that the connection's writer pulls as its room allows, a batch
// at a time from a cursor, so a replay of any size, or many at once on one connection, never
// overflows the writer of a brain that reads; it is an ordered feed (ConnWriter::add_ordered_feed),
// so what the connection is sent after the subscription comes after what the source held when it
// was made (its boundary), as if that had been written before the subscription returned. New entries wait in
// the retention meanwhile and the feed takes them too; once the feed has caught up and its frames are queued,
// new entries go to the subscriber as they arrive. Each is reached only under the mutex that guards it
// (RingCell::ring, NetShared::presence), and its methods write frames while that is held,
// which is what keeps a replay and the live entries after it in order. Lock order: a writer's
// feeds, then a ring or the presence hub, then the writer's queue.
//
//   subscribe_with_replay(ring_of(cell), writer, from_seq);   // no lock held

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/guarded.hpp"
#include "ipc/conn_writer.hpp"
#include "nethost/nethost_events.hpp"
#include "nethost/nethost_retained.hpp"

namespace orv::nethost {

inline constexpr std::uint64_t NET_RING_CAPACITY = 4096;

// Where a subscriber's replay stands: its subscription's number (a feed of an older one ends),
// the next seq to write while it is pulled (none once entries go to it as they arrive), whether
// the end was given, and its boundary: the seq the source would have given next when the
// subscription was made, and whether the replay is through it (what the connection was sent
// after the subscription may follow then).
struct ReplayCursor {
  std::uint64_t subscription = 0;
  std::optional<std::uint64_t> next;
  bool end_given = false;
  std::uint64_t boundary = 0;
  bool through = false;
};

// What one pull of a replay gives at most, so a feed shares its writer with the others.
inline constexpr std::size_t REPLAY_BATCH_BYTES = 256u * 1024u;

// A retained chunk: its seq, its bytes and its arrival among all the host's chunks.
struct RingEntry {
  std::uint64_t seq = 0;
  base::Bytes bytes;
  std::uint64_t age = 0;
};

class StreamRing {
 public:
  // Retained chunks, oldest first. A list: a ring costs nothing for entries it does not hold (a
  // finished stream keeps its few), where a deque's first block alone is half a kilobyte.
  using Entries = std::list<RingEntry>;

  // `retained` is the host's budget, which counts what the ring holds; none counts nothing.
  StreamRing(std::uint64_t stream_id, std::uint64_t capacity, std::shared_ptr<RetainedBytes> retained = {})
      : stream_id_(stream_id), capacity_(capacity), retained_(std::move(retained)) {}
  // Gives what it still holds back to the budget.
  ~StreamRing();
  StreamRing(const StreamRing&) = delete;
  StreamRing& operator=(const StreamRing&) = delete;

  // Appends one chunk (kept as it is, not copied) under the next sequence number and hands it
  // to the subscriber.
  void push(base::Bytes bytes);
  // The same for several chunks in order, each its own entry; their frames go to the
  // subscriber together, in one write.
  void push_all(std::vector<base::Bytes> chunks);
  // Marks the inbound side ended and tells the subscriber. `complete` is false when it ended
  // by a failed read (reset, lost connection): the subscriber sees the same end, but the ring
  // does not count as finished, since the peer may have meant to send more.
  void finish(bool complete = true);
  // Makes `writer` the only subscriber (a previous one is let go without notice); its replay
  // feed, named by the number returned, gives the retained chunks with seq >= from_seq (from the
  // oldest held when those are gone), then the end when the ring is ended.
  std::uint64_t subscribe(ipc::ConnWriterHandle writer, std::uint64_t from_seq);
  // Drops the subscriber only if it is this very writer.
  void unsubscribe(const ipc::ConnWriterHandle& writer);
  // One batch of the replay `subscription` (frames appended, about `room` bytes at most and at
  // least one frame): More while it has more, Idle once it has caught up, Finished once the
  // subscription is gone or no longer replays. The batch that reaches the boundary ends there.
  ipc::FeedStep replay(std::uint64_t subscription, base::Bytes& frames,
                       std::size_t room = REPLAY_BATCH_BYTES);
  // True once the replay `subscription` gave every chunk below its boundary.
  bool through_boundary(std::uint64_t subscription) const {
    return subscription == replay_.subscription && replay_.through;
  }
  // Once a batch that caught up is queued: new chunks go to the subscriber as they arrive,
  // unless some came meanwhile (the feed then takes them at its next pull).
  void replay_queued(std::uint64_t subscription);
  // True while the pump must wait before it reads `incoming` more bytes into a ring whose
  // subscription is replaying: the replay is a quarter of the capacity or more behind, or what
  // all rings owe their replays and `incoming` more would not fit in the host's budget. So the
  // replay is neither overtaken by what the ring lets go past its capacity nor crowded by what
  // the budget must keep for it. A subscriber whose writer broke is let go here.
  bool replay_holds_pump(std::uint64_t incoming);
  // Runs `hook` (once, under the ring's lock) when the replay moves on or ends; it must only post.
  void on_replay_progress(std::function<void()> hook);
  // The age of the oldest chunk held, none when the ring holds nothing.
  std::optional<std::uint64_t> oldest_age() const;
  // The same for the oldest chunk that no replay has still to write; none when there is none.
  std::optional<std::uint64_t> oldest_unowed_age() const;
  // Lets the oldest chunk go, as the ring does past its capacity (the host's budget).
  void let_go_oldest();
  // What the subscription's replay has still to write of what the ring holds.
  std::uint64_t owed_bytes() const { return owed_; }

  std::uint64_t stream_id() const { return stream_id_; }
  std::uint64_t next_seq() const { return next_seq_; }
  // True once the inbound side ended with the peer's own end of the stream.
  bool finished() const { return ended_ && !broken_; }
  // True once the inbound side ended, either way.
  bool ended() const { return ended_; }
  const Entries& entries() const { return entries_; }
  const ipc::ConnWriterHandle& subscriber() const { return subscriber_; }

 private:
  void deliver(base::Bytes frame);
  // Whether the subscription's replay has still to write `entry`.
  bool owes(const RingEntry& entry) const {
    return subscriber_ && replay_.next && entry.seq >= *replay_.next;
  }
  // A new replay cursor (or none), with what it is owed counted anew.
  void restart_replay(std::optional<std::uint64_t> next);
  void set_owed(std::uint64_t bytes);
  // Keeps one chunk under the next seq.
  void keep(std::uint64_t seq, base::Bytes bytes);
  // A replay in progress: wakes its feed, or lets a broken writer go.
  void wake_replay();
  void tell_progress();

  Entries entries_;
  std::uint64_t stream_id_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t capacity_;
  std::shared_ptr<RetainedBytes> retained_;
  ipc::ConnWriterHandle subscriber_;
  ReplayCursor replay_;
  std::function<void()> progress_;
  // Bytes of the entries the replay has still to write, counted in the budget's owed as well.
  std::uint64_t owed_ = 0;
  bool ended_ = false;
  bool broken_ = false;
};

// A ring behind its own mutex, shared by the stream's table entry and its pump.
struct RingCell {
  RingCell(std::uint64_t id, std::uint64_t capacity, std::shared_ptr<RetainedBytes> retained = {})
      : stream_id(id), ring(base::RankedBy{base::lock_rank::NET_RING}, id, capacity, std::move(retained)) {}
  const std::uint64_t stream_id;  // the ring's own, readable without the lock
  base::Guarded<StreamRing> ring;
};

class PresenceHub {
 public:
  explicit PresenceHub(std::uint64_t capacity) : capacity_(capacity) {}

  void publish(std::string kind, std::uint64_t conn_id, std::string remote_id_hex);
  // As StreamRing's: the replay feed gives every retained event with seq >= from_seq; it has no
  // end marker.
  std::uint64_t subscribe(ipc::ConnWriterHandle writer, std::uint64_t from_seq);
  void unsubscribe(const ipc::ConnWriterHandle& writer);
  ipc::FeedStep replay(std::uint64_t subscription, base::Bytes& frames,
                       std::size_t room = REPLAY_BATCH_BYTES);
  bool through_boundary(std::uint64_t subscription) const {
    return subscription == replay_.subscription && replay_.through;
  }
  void replay_queued(std::uint64_t subscription);

  std::uint64_t next_seq() const { return next_seq_; }
  const std::deque<ipc::NetPresenceEvent>& entries() const { return entries_; }
  const ipc::ConnWriterHandle& subscriber() const { return subscriber_; }

 private:
  void deliver(base::Bytes frame);

  std::deque<ipc::NetPresenceEvent> entries_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t capacity_;
  ipc::ConnWriterHandle subscriber_;
  ReplayCursor replay_;
};

// The guarded ring of a cell, sharing the cell's ownership.
inline std::shared_ptr<base::Guarded<StreamRing>> ring_of(const std::shared_ptr<RingCell>& cell) {
  return {cell, &cell->ring};
}

// The feed that replays `subscription` of a ring or of the presence hub into its writer. It
// holds the source weakly (the source holds the writer): a source gone ends it.
template <class Source>
ipc::Feed replay_feed(const std::shared_ptr<base::Guarded<Source>>& source, std::uint64_t subscription) {
  return [weak = std::weak_ptr(source), subscription](ipc::FeedBatch& out) {
    const auto held = weak.lock();
    if (!held) return ipc::FeedStep::Finished;
    const auto step = held->with([&](Source& s) {
      const auto given = s.replay(subscription, out.frames, out.room);
      // What the connection was sent after the subscription may follow these frames.
      out.at_boundary = s.through_boundary(subscription);
      return given;
    });
    if (step == ipc::FeedStep::Idle)
      out.on_queued = [weak, subscription] {
        if (const auto queued = weak.lock()) queued->with([&](Source& s) { s.replay_queued(subscription); });
      };
    return step;
  };
}

// Makes `writer` the source's only subscriber and hands it the replay from `from_seq`. Called
// with no lock held: the writer runs the feed under its own lock, which comes first.
template <class Source>
void subscribe_with_replay(const std::shared_ptr<base::Guarded<Source>>& source,
                           const ipc::ConnWriterHandle& writer, std::uint64_t from_seq) {
  const std::uint64_t subscription = source->with([&](Source& s) { return s.subscribe(writer, from_seq); });
  (void)writer->add_ordered_feed(replay_feed(source, subscription));
}

}  // namespace orv::nethost
