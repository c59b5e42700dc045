/*
 * Keeps open places and held frames in one queue, in order of arrival, so a held frame is released
 * only once every place ahead of it is closed.
 */
#include "ipc/feed_order.hpp"

#include <algorithm>
#include <utility>

namespace orv::ipc {

FeedOrder::Place FeedOrder::open() {
  const Place place = next_++;
  entries_.push_back(Entry{place, OutFrame{}});
  return place;
}

void FeedOrder::hold(OutFrame frame) {
  held_bytes_ += frame.frame.size() - frame.offset;
  entries_.push_back(Entry{0, std::move(frame)});
}

bool FeedOrder::first(Place place) const { return !entries_.empty() && entries_.front().place == place; }

FeedOrder::Released FeedOrder::close(Place place) {
  Released released;
  const auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.place == place; });
  // Held frames carry place 0, so without this test closing 0 could erase one and leave its bytes
  // in held_bytes_.
  if (place == 0 || it == entries_.end()) return released;
  const bool was_first = it == entries_.begin();
  entries_.erase(it);
  // A place behind the first: what follows it keeps its place behind that one.
  if (!was_first) return released;
  // With place 1, a frame, then place 2 queued, closing 1 releases the frame and stops at 2.
  while (!entries_.empty() && entries_.front().place == 0) {
    OutFrame& frame = entries_.front().frame;
    held_bytes_ -= frame.frame.size() - frame.offset;
    released.frames.push_back(std::move(frame));
    entries_.pop_front();
  }
  released.next_first = !entries_.empty();
  return released;
}

void FeedOrder::clear() {
  entries_.clear();
  held_bytes_ = 0;
}

}  // namespace orv::ipc
