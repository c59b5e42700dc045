#pragma once
// Where a connection's ordered feeds (ConnWriter::add_ordered_feed) stand among its frames. Each
// takes a place in the connection's order when it is added, as if what it owes up to its
// boundary had been sent then; frames sent while a place is still open wait here behind it, and
// a later ordered feed waits for the places and frames before it. One queue of places and frames
// in the order they came; the writer keeps it under its own lock.
//
//   const FeedOrder::Place place = order.open();
//   if (order.holding()) order.hold(std::move(frame));   // a frame sent meanwhile
//   if (order.first(place)) ...                           // its feed may be pulled
//   FeedOrder::Released free = order.close(place);        // its boundary passed, or it was taken back

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "ipc/socket_pacer.hpp"

namespace orv::ipc {

class FeedOrder {
 public:
  // Names an open place; never 0.
  using Place = std::uint64_t;

  // What closing a place let go: the frames now free to be queued (when it was the first open
  // place), in order, and whether another place is first now.
  struct Released {
    std::vector<OutFrame> frames;
    bool next_first = false;
  };

  // True while a place is open: a frame sent now waits behind it (hold).
  bool holding() const { return !entries_.empty(); }
  // A new place behind everything there is.
  Place open();
  // Keeps a frame behind the last place or frame; only while holding.
  void hold(OutFrame frame);
  // True when `place` is the first open place: its feed may give what it owes.
  bool first(Place place) const;
  // Closes `place`. Nothing happens for a place already closed.
  Released close(Place place);
  // The bytes of the frames held.
  std::size_t held_bytes() const { return held_bytes_; }
  // Drops every place and frame (the connection broke).
  void clear();

 private:
  // A place (place != 0) or a frame held behind one (place 0).
  struct Entry {
    Place place = 0;
    OutFrame frame;
  };
  std::deque<Entry> entries_;
  std::size_t held_bytes_ = 0;
  Place next_ = 1;
};

}  // namespace orv::ipc
