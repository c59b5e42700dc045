#pragma once
// Numbered retention of what a network stream delivered (StreamRing) and of connection
// events (PresenceHub), so a brain that restarts can resume either without gaps or repeats.
//
// Each has at most one subscriber, a brain connection's writer, compared by handle identity.
// New entries go to the subscriber as they arrive; a new subscriber first gets the retained
// entries from a sequence number of its choice. Each is reached only under the mutex that
// guards it (RingCell::ring, NetShared::presence), and its methods write frames while
// that is held, which is what keeps a replay and the live entries after it in order.

#include <cstdint>
#include <deque>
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
  // Makes `writer` the only subscriber (a previous one is let go without notice), replays the
  // retained chunks with seq >= from_seq, then the end when the ring is finished.
  void subscribe(ipc::ConnWriterHandle writer, std::uint64_t from_seq);
  // Drops the subscriber only if it is this very writer.
  void unsubscribe(const ipc::ConnWriterHandle& writer);
  // The age of the oldest chunk held, none when the ring holds nothing.
  std::optional<std::uint64_t> oldest_age() const;
  // Lets the oldest chunk go, as the ring does past its capacity (the host's budget).
  void let_go_oldest();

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
  // Keeps one chunk under the next seq.
  void keep(std::uint64_t seq, base::Bytes bytes);

  Entries entries_;
  std::uint64_t stream_id_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t capacity_;
  std::shared_ptr<RetainedBytes> retained_;
  ipc::ConnWriterHandle subscriber_;
  bool ended_ = false;
  bool broken_ = false;
};

// A ring behind its own mutex, shared by the stream's table entry and its pump.
struct RingCell {
  RingCell(std::uint64_t id, std::uint64_t capacity, std::shared_ptr<RetainedBytes> retained = {})
      : stream_id(id), ring(id, capacity, std::move(retained)) {}
  const std::uint64_t stream_id;  // the ring's own, readable without the lock
  base::Guarded<StreamRing> ring;
};

class PresenceHub {
 public:
  explicit PresenceHub(std::uint64_t capacity) : capacity_(capacity) {}

  void publish(std::string kind, std::uint64_t conn_id, std::string remote_id_hex);
  // Replays every retained event with seq >= from_seq; the feed has no end marker.
  void subscribe(ipc::ConnWriterHandle writer, std::uint64_t from_seq);
  void unsubscribe(const ipc::ConnWriterHandle& writer);

  std::uint64_t next_seq() const { return next_seq_; }
  const std::deque<ipc::NetPresenceEvent>& entries() const { return entries_; }
  const ipc::ConnWriterHandle& subscriber() const { return subscriber_; }

 private:
  void deliver(base::Bytes frame);

  std::deque<ipc::NetPresenceEvent> entries_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t capacity_;
  ipc::ConnWriterHandle subscriber_;
};

}  // namespace orv::nethost
