#include "ipc/feed_set.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace orv::ipc {

std::optional<FeedId> FeedSet::add(Feed feed, const std::function<bool()>& accepting) {
  base::MutexLock lock(mutex_);
  if (closed_ || !accepting()) return std::nullopt;
  const FeedId id = next_++;
  feeds_.push_back(Entry{id, std::move(feed), 0});
  return id;
}

void FeedSet::remove(FeedId id) {
  Feed gone;  // dropped here, once the lock is let go
  base::MutexLock lock(mutex_);
  const auto it = std::lower_bound(feeds_.begin(), feeds_.end(), id,
                                   [](const Entry& entry, FeedId wanted) { return entry.id < wanted; });
  if (it == feeds_.end() || it->id != id) return;
  gone = std::move(it->feed);
  feeds_.erase(it);
}

FeedSet::Pulled FeedSet::pull(const Queue& queue, const Room& room) {
  std::uint64_t pull = 0;
  FeedId turn = 0;
  {
    base::MutexLock lock(mutex_);
    pull = ++pulls_;
    turn = turn_;
  }
  // One batch from each feed per round, so one busy session cannot keep the others out; the
  // rounds go on from where the last pull stopped, so a feed that fills the room with each batch
  // does not take every pull's first turn.
  Pulled pulled;
  bool has_room = true;
  bool round_gave = true;
  // A round that gave nothing ends the pull too, so what else is queued is written before the
  // next.
  while (has_room && round_gave) {
    const Stepped stepped = round(pull, turn, queue, room);
    round_gave = stepped.gave;
    has_room = stepped.room;
    pulled.gave = pulled.gave || round_gave;
  }
  pulled.backlog = left(pull);
  base::MutexLock lock(mutex_);
  turn_ = turn;
  return pulled;
}

FeedSet::Stepped FeedSet::round(std::uint64_t pull, FeedId& turn, const Queue& queue, const Room& room) {
  // The feeds after `turn`, then from the first up to `turn`.
  const FeedId start = turn;
  FeedId after = start;
  FeedId last = std::numeric_limits<FeedId>::max();
  bool wrapped = false;
  Stepped done;
  for (;;) {
    const Stepped stepped = step(pull, after, last, queue, room);
    if (!stepped.asked) {
      if (wrapped || start == 0) break;
      wrapped = true;
      after = 0;
      last = start;
      continue;
    }
    turn = after;
    done.asked = true;
    done.gave = done.gave || stepped.gave;
    done.room = stepped.room;
    if (!done.room) break;
  }
  return done;
}

FeedSet::Stepped FeedSet::step(std::uint64_t pull, FeedId& after, FeedId last, const Queue& queue,
                               const Room& room) {
  Feed finished;  // dropped once the lock is let go
  base::MutexLock lock(mutex_);
  auto it = std::upper_bound(feeds_.begin(), feeds_.end(), after,
                             [](FeedId id, const Entry& entry) { return id < entry.id; });
  while (it != feeds_.end() && it->id <= last && it->idle_in == pull) ++it;
  if (it == feeds_.end() || it->id > last) return {};
  after = it->id;
  FeedBatch batch;
  batch.room = room();
  const FeedStep result = it->feed(batch);
  Stepped stepped{.asked = true, .gave = !batch.frames.empty()};
  std::function<void()> queued = std::move(batch.on_queued);
  // Queued before the lock is let go: a feed taken back has nothing of its own still to come.
  stepped.room = queue(std::move(batch));
  if (queued) queued();
  if (result != FeedStep::More) it->idle_in = pull;
  if (result == FeedStep::Finished) {
    finished = std::move(it->feed);
    feeds_.erase(it);
  }
  return stepped;
}

bool FeedSet::left(std::uint64_t pull) {
  base::MutexLock lock(mutex_);
  return std::any_of(feeds_.begin(), feeds_.end(), [&](const Entry& entry) { return entry.idle_in != pull; });
}

void FeedSet::close() {
  std::vector<Entry> late;  // dropped after the lock is let go
  base::MutexLock lock(mutex_);
  closed_ = true;
  late.swap(feeds_);
}

}  // namespace orv::ipc
