#pragma once
// Numbered retention of what a network stream delivered (StreamRing) and of connection
// events (PresenceHub), so a brain that restarts can resume either without gaps or repeats.
//
// Each has at most one subscriber, a brain connection's writer, compared by handle identity.
//
// A stream's subscription is a cursor into its ring: the seq of the next chunk the brain is to
// be sent. The connection's writer pulls from the cursor as its room allows (stream_feed), the
// chunks held when the subscription was made and those that come later alike, so a replay of
// any size, a live stream faster than its brain, or many of either on one connection never
// overflow the writer of a brain that reads. What the ring holds at or above the cursor is
// owed to the subscription and is never let go while it stands, whatever the ring's capacity
// or the host's budget says: the ring's pump reads only while what it is owed leaves room
// (pump_room), so a brain that reads slowly slows its stream's sender, and one that reads
// nothing ends with its writer's bound. The chunks that were held when the subscription was
// made are its replay, up to the replay boundary (the ring's head then): the feed is an ordered
// one, and at the boundary it tells the writer that what the connection is sent after the
// subscription may go.
//
// A stream cut short (a failed read: a reset, or the connection closed before the end) ends
// for its subscriber with "net-stream-cut" (`stream_id`, `next_seq`, `cause`) and then the same
// "net-stream-eof" a whole stream ends with, so a brain can tell them apart without listing.
//
// A feed holds its source weakly, and holds it only while it pulls, on its writer's thread; so
// it may be the source's last holder once the host let go of it. The source holds its
// subscriber's writer, whose last holder must never be the writer's own thread (that thread
// cannot join itself): a host lets go of every subscriber on its own thread before it lets go of
// the sources (release_subscriber), and while the host stands it holds every source itself.
//
// Each is reached only under the mutex that guards it (RingCell::ring, NetShared::presence).
// Lock order: a writer's feeds, then a ring or the presence hub, then the writer's queue.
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

// Where a presence subscriber's replay stands: its subscription's number (a feed of an older
// one ends), the next seq to write while it is pulled (none once entries go to it as they
// arrive), and whether the end was given.
// Its boundary is the seq the hub would have given next when the subscription was made, and
// `through` says the replay gave everything below it (what the connection was sent after the
// subscription may follow then).
struct ReplayCursor {
  std::uint64_t subscription = 0;
  std::optional<std::uint64_t> next;
  bool end_given = false;
  std::uint64_t boundary = 0;
  bool through = false;
};

// What one pull of a feed gives at most, so a feed shares its writer with the others.
inline constexpr std::size_t REPLAY_BATCH_BYTES = 256u * 1024u;

// A retained chunk: its seq, its bytes and its arrival among all the host's chunks.
struct RingEntry {
  std::uint64_t seq = 0;
  base::Bytes bytes;
  std::uint64_t age = 0;
};

// A stream's subscription: its number (a feed of an older one ends), its cursor, its replay
// boundary, and whether the boundary and the end were given.
struct StreamCursor {
  std::uint64_t subscription = 0;
  std::uint64_t next = 0;
  std::uint64_t boundary = 0;
  bool boundary_given = false;
  bool end_given = false;
};

// What the ring lets its pump read next: at most `bytes` bytes in at most `frames` chunks;
// none of either while its subscription is owed its share or the ring's capacity.
struct PumpRoom {
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;
};

class StreamRing {
 public:
  // Retained chunks, oldest first. A list: a ring costs nothing for entries it does not hold (a
  // finished stream keeps its few), where a deque's first block alone is half a kilobyte.
  using Entries = std::list<RingEntry>;

  // `retained` is the host's budget, which counts what the ring holds and shares its room
  // among the open streams; none counts nothing.
  StreamRing(std::uint64_t stream_id, std::uint64_t capacity, std::shared_ptr<RetainedBytes> retained = {});
  // Gives what it still holds back to the budget.
  ~StreamRing();
  StreamRing(const StreamRing&) = delete;
  StreamRing& operator=(const StreamRing&) = delete;

  // Appends one chunk (kept as it is, not copied) under the next sequence number and wakes the
  // subscriber's feed. Past the capacity the oldest chunks nobody is owed go. What the budget
  // counts for it comes out of `reserved` (a pump's reservation, RetainedBytes::reserve) as far
  // as that goes, so the budget never counts a chunk twice.
  void push(base::Bytes bytes, std::uint64_t* reserved = nullptr);
  // The same for several chunks in order, each its own entry.
  void push_all(std::vector<base::Bytes> chunks, std::uint64_t* reserved = nullptr);
  // Marks the inbound side ended and wakes the subscriber's feed. `complete` is false when it
  // ended by a failed read (reset, lost connection), whose `cause` the subscriber is told
  // before the end: the ring does not count as finished, since the peer may have meant to send
  // more.
  void finish(bool complete = true, std::string cause = {});
  // Makes `writer` the only subscriber (a previous one is let go without notice), its cursor at
  // from_seq (at the oldest held when those are gone, at the head when from_seq is past it);
  // the feed named by the number returned gives the chunks from there, then the end once the
  // ring is ended.
  std::uint64_t subscribe(ipc::ConnWriterHandle writer, std::uint64_t from_seq);
  // Drops the subscriber only if it is this very writer.
  void unsubscribe(const ipc::ConnWriterHandle& writer);
  // Ends the subscription and hands its writer to the caller, who lets go of it outside the
  // ring's lock on a thread of its own (see the top comment: a feed may hold the ring last).
  ipc::ConnWriterHandle release_subscriber();
  // One pull of the subscription's feed (frames appended, about `room` bytes at most and at
  // least one frame): More while it has more, Idle once it has caught up or reached its replay
  // boundary, Finished once the subscription is gone or was given the end.
  ipc::FeedStep pull(std::uint64_t subscription, base::Bytes& frames, std::size_t room = REPLAY_BATCH_BYTES);
  // True once the subscription's feed gave every chunk below its replay boundary (and the end,
  // when the ring had ended by then).
  bool through_boundary(std::uint64_t subscription) const {
    return subscription == cursor_.subscription && cursor_.boundary_given;
  }
  // What the pump may read next. A subscriber whose writer broke is let go here.
  PumpRoom pump_room();
  // Runs `hook` (once, under the ring's lock) when the cursor moves, the subscription ends or
  // the host goes; it must only post.
  void on_progress(std::function<void()> hook);
  // Runs the progress hook now, if one waits.
  void tell_progress();
  // The age of the oldest chunk held, none when the ring holds nothing.
  std::optional<std::uint64_t> oldest_age() const;
  // The same for the oldest chunk that no subscription is owed; none when there is none.
  std::optional<std::uint64_t> oldest_unowed_age() const;
  // Lets the oldest chunk go unless a subscription is owed it.
  void let_go_oldest();
  // What the subscription is owed of what the ring holds, in bytes and in chunks.
  std::uint64_t owed_bytes() const { return owed_; }
  std::uint64_t owed_entries() const { return owed_entries_; }
  // The bytes of every chunk held.
  std::uint64_t held_bytes() const { return held_; }
  // Whether the ring holds more than a stream's share of the budget (its oldest go first).
  bool over_share() const { return retained_ && held_ > retained_->share(); }

  std::uint64_t stream_id() const { return stream_id_; }
  std::uint64_t next_seq() const { return next_seq_; }
  // True once the inbound side ended with the peer's own end of the stream.
  bool finished() const { return ended_ && !broken_; }
  // True once the inbound side ended, either way.
  bool ended() const { return ended_; }
  const Entries& entries() const { return entries_; }
  const ipc::ConnWriterHandle& subscriber() const { return subscriber_; }
  // The subscription's cursor; none without a subscriber.
  std::optional<std::uint64_t> cursor() const {
    return subscriber_ ? std::optional<std::uint64_t>(cursor_.next) : std::nullopt;
  }

 private:
  bool owes(const RingEntry& entry) const { return subscriber_ && entry.seq >= cursor_.next; }
  // A new subscription (a writer) or none, with what it is owed counted anew.
  void restart(ipc::ConnWriterHandle writer, std::uint64_t next);
  void set_owed(std::uint64_t bytes, std::uint64_t entries);
  void keep(std::uint64_t seq, base::Bytes bytes, std::uint64_t* reserved);
  // Lets go the oldest chunks nobody is owed past the capacity.
  void trim();
  // Wakes the subscriber's feed, or lets a broken writer go.
  void wake_feed();
  // The entry at the cursor (end when the cursor is at the head).
  Entries::iterator at_cursor();
  // Appends the end (the cut first, when cut) once the cursor is at an ended head.
  bool give_end(base::Bytes& frames);

  Entries entries_;
  std::uint64_t stream_id_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t capacity_;
  std::shared_ptr<RetainedBytes> retained_;
  ipc::ConnWriterHandle subscriber_;
  StreamCursor cursor_;
  // The entry at the cursor, when it was found; end otherwise.
  Entries::iterator cursor_entry_ = entries_.end();
  std::function<void()> progress_;
  // What the subscription is owed, counted in the budget's owed as well.
  std::uint64_t owed_ = 0;
  std::uint64_t owed_entries_ = 0;
  std::uint64_t held_ = 0;
  bool ended_ = false;
  bool broken_ = false;
  std::string cause_;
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
  // As StreamRing's.
  ipc::ConnWriterHandle release_subscriber();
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

// The feed of a stream's subscription: every pull gives what the ring holds from the cursor.
// It holds the ring weakly (the ring holds the writer): a ring gone ends it.
ipc::Feed stream_feed(const std::shared_ptr<base::Guarded<StreamRing>>& ring, std::uint64_t subscription);

// Makes `writer` the stream's only subscriber from `from_seq` and hands it the subscription's
// feed. Called with no lock held: the writer runs the feed under its own lock, which comes
// first.
void subscribe_with_replay(const std::shared_ptr<base::Guarded<StreamRing>>& ring,
                           const ipc::ConnWriterHandle& writer, std::uint64_t from_seq);

// Makes `writer` the source's only subscriber and hands it the replay from `from_seq`. Called
// with no lock held: the writer runs the feed under its own lock, which comes first.
template <class Source>
void subscribe_with_replay(const std::shared_ptr<base::Guarded<Source>>& source,
                           const ipc::ConnWriterHandle& writer, std::uint64_t from_seq) {
  const std::uint64_t subscription = source->with([&](Source& s) { return s.subscribe(writer, from_seq); });
  (void)writer->add_ordered_feed(replay_feed(source, subscription));
}

}  // namespace orv::nethost
