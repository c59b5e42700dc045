#pragma once
// The feeds of one connection writer: sources that give a batch of whole frames each time they
// are pulled (a session's subscribers, a stream's or the presence hub's replay), with no thread
// of their own. The writer's thread pulls them (pull): one batch from each in turn, round after
// round, while its queue has room; each pull goes on from the feed after the last one asked, so a
// source that fills the room with every batch cannot keep the others out. Whoever owns
// a feed adds it or takes it back at any time (add, remove): a feed taken back is dropped on the
// calling thread at once, and what its last pull gave is already queued.
//
//   FeedSet feeds;
//   const auto id = feeds.add(std::move(feed), [&] { return accepting; });
//   const FeedSet::Pulled pulled =
//       feeds.pull([&](FeedBatch batch) { return queue(std::move(batch)); }, [&] { return room(); });

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/mutex.hpp"
#include "base/thread_safety.hpp"

namespace orv::ipc {

// What one pull from a feed gave: whole frames back to back (length prefixes included, at most
// one frame limit in all), and what runs once they went to the socket.
struct FeedBatch {
  // What the writer's queue has room for: a feed gives about that much at most, and at least
  // one frame when it has one, so a brain that reads a little at a time gets a little more each
  // time.
  std::size_t room = SIZE_MAX;
  base::Bytes frames;
  std::function<void()> on_written;
  // Runs on the writer's thread right after the frames were queued (or dropped by a broken
  // writer), under the same lock as the pull, so a source that hands its subscriber over from
  // the feed to direct sends does so only once the feed's frames are ahead of them. It must
  // not call the writer.
  std::function<void()> on_queued;
  // Set by an ordered feed (ConnWriter::add_ordered_feed) in the batch that ends what it owed at
  // its boundary (a replay: what its source held when it was made); what the connection was
  // sent after the feed was added follows these frames. Such a batch ends at the boundary, so
  // nothing given after it (live output) goes ahead of those frames. A plain feed leaves it.
  bool at_boundary = false;
};

// More: it gave a batch and may have more. Idle: nothing more for now (a wake-up follows when
// there is). Finished: never again; what it gave with this step is still written.
enum class FeedStep : std::uint8_t { More, Idle, Finished };

// Called on the writer's thread only, under the lock that remove takes but not the lock of the
// writer's queue; it must not call the writer. The set drops a feed once it finished.
using Feed = std::function<FeedStep(FeedBatch&)>;

// Names a feed for remove; never 0.
using FeedId = std::uint64_t;

class FeedSet {
 public:
  // Queues what one pull gave; true while the writer's queue still has room for more pulls.
  using Queue = std::function<bool(FeedBatch)>;
  // The room in the writer's queue, handed to each feed as it is pulled (FeedBatch::room).
  using Room = std::function<std::size_t()>;

  // What a pull did: whether the feeds gave anything, and whether one may have more (it was
  // left for want of room, or a round gave nothing).
  struct Pulled {
    bool gave = false;
    bool backlog = false;
  };

  FeedSet() = default;
  FeedSet(const FeedSet&) = delete;
  FeedSet& operator=(const FeedSet&) = delete;

  // Adds a feed unless the set is closed or `accepting` (asked under the set's lock, which comes
  // before the writer's own) says no; the feed is then dropped here.
  std::optional<FeedId> add(Feed feed, const std::function<bool()>& accepting) EXCLUDES(mutex_);
  // Takes a feed back and drops it on the calling thread; a pull of it in progress ends first.
  // Nothing happens for a feed that already finished.
  void remove(FeedId id) EXCLUDES(mutex_);
  // On the writer's thread: one batch from each feed in turn, round after round, while `queue`
  // says there is room.
  Pulled pull(const Queue& queue, const Room& room) EXCLUDES(mutex_);
  // On the writer's thread as it ends: every feed is dropped, and none is taken any more.
  void close() EXCLUDES(mutex_);

 private:
  // A feed with the pull in which it last had nothing more to give.
  struct Entry {
    FeedId id = 0;
    Feed feed;
    std::uint64_t idle_in = 0;
  };
  // What one step of a pull did: whether a feed was due, gave frames, and left room for more.
  struct Stepped {
    bool asked = false;
    bool gave = false;
    bool room = true;
  };

  // Asks the first feed after `after`, up to `last`, that is still due in this pull, once.
  Stepped step(std::uint64_t pull, FeedId& after, FeedId last, const Queue& queue, const Room& room)
      EXCLUDES(mutex_);
  // One round: every feed due in this pull once, from the one after `after` on and around.
  Stepped round(std::uint64_t pull, FeedId& after, const Queue& queue, const Room& room) EXCLUDES(mutex_);
  // Whether a feed was left with more to give in this pull.
  bool left(std::uint64_t pull) EXCLUDES(mutex_);

  // Held for each step of a pull, and by whoever adds or takes back a feed, so a feed taken back
  // is not running and what it gave is already queued.
  base::Mutex mutex_{base::lock_rank::CONN_WRITER_FEEDS};
  std::vector<Entry> feeds_ GUARDED_BY(mutex_);  // in the order of their ids
  FeedId next_ GUARDED_BY(mutex_) = 1;
  std::uint64_t pulls_ GUARDED_BY(mutex_) = 0;
  // The feed asked last: the next pull begins after it.
  FeedId turn_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace orv::ipc
