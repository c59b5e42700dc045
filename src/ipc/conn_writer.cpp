#include "ipc/conn_writer.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include "base/diag.hpp"
#include "ipc/codec.hpp"
#include "ipc/frame.hpp"
#include "platform/fd_wait.hpp"

namespace orv::ipc {

ConnWriter::ConnWriter(platform::LocalStream socket, std::chrono::milliseconds write_bound)
    : socket_(std::move(socket)), write_bound_(write_bound) {
  try {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  } catch (const std::system_error&) {
    // Out of threads: the connection cannot be served; its owner sees a broken writer.
    break_writer();
  }
}

ConnWriter::~ConnWriter() {
  // Its thread cannot join itself: whatever let go of the writer last did so on the wrong
  // thread (a feed holding its source last, say). Said by name, not by the join's error.
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id())
    base::fatal("a connection writer was let go on its own thread");
  // The shutdown wakes a write waiting on the socket; the stop request wakes an idle thread.
  break_writer();
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

base::Result<base::Bytes> encode_envelope_frame(const Envelope& envelope) {
  ORV_TRY_ASSIGN(std::string body, encode_envelope(envelope));
  if (body.size() > MAX_FRAME_LEN) return frame_too_large(body.size());
  const auto length = static_cast<std::uint32_t>(body.size());
  base::Bytes frame{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                    static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

bool ConnWriter::send(const Envelope& envelope) {
  // Encoded before the lock is taken, so the lock covers only the queue.
  auto frame = encode_envelope_frame(envelope);
  if (!frame.ok()) return false;
  return send_frame(std::move(frame).value());
}

bool ConnWriter::send_frame(base::ByteView frame) {
  return send_frame(base::Bytes(frame.begin(), frame.end()));
}

bool ConnWriter::send_frame(base::Bytes frame, WrittenHook on_written) {
  return enqueue(std::move(frame), std::move(on_written));
}

bool ConnWriter::enqueue(base::Bytes frame, WrittenHook on_written) {
  if (frame.size() < 4 || frame.size() - 4 > MAX_WRITER_FRAME_BODY) return false;
  enum class Outcome { Written, Queued, Full, Failed } outcome = Outcome::Queued;
  {
    base::MutexLock lock(mutex_);
    if (broken() || closing_) return false;
    std::size_t offset = 0;
    if (order_.holding()) {
      // A replay is still being written up to its boundary: the frame waits behind it.
      const std::size_t all = queued_bytes_ + order_.held_bytes();
      if (all > 0 && all + frame.size() > QUEUE_BYTES) {
        outcome = Outcome::Full;
      } else {
        order_.hold(OutFrame{std::move(frame), 0, std::move(on_written)});
        return true;
      }
    } else if (queue_.empty() && !writing_) {
      // Nothing ahead of this frame: one write that cannot wait, on the offering thread, saves
      // the writer's thread a wake-up for every reply to a brain that reads. What the socket
      // does not take at once waits in the queue like any other frame.
      const base::ByteView whole(frame);
      auto n = socket_.try_write_parts(std::span(&whole, 1), SocketPacer::SOCKET_WRITE_BYTES);
      if (!n.ok())
        outcome = Outcome::Failed;
      else if (*n)
        offset = **n;
      if (offset == frame.size()) outcome = Outcome::Written;
    }
    if (outcome == Outcome::Queued) {
      const std::size_t left = frame.size() - offset;
      if (queued_bytes_ > 0 && queued_bytes_ + left > QUEUE_BYTES) {
        outcome = Outcome::Full;
      } else {
        add_queued(left);
        queue_.push_back(OutFrame{std::move(frame), offset, std::move(on_written)});
      }
    }
  }
  switch (outcome) {
    case Outcome::Written:
      if (on_written) on_written();
      return true;
    case Outcome::Queued:
      wake_.notify_one();
      return true;
    case Outcome::Full:
      // The brain reads far less than it is sent: it is as good as stalled.
    case Outcome::Failed:
      // The peer is gone or the socket failed; shutting down makes the command loop notice.
      break_writer();
      return false;
  }
  return false;
}

std::optional<FeedId> ConnWriter::add_feed(Feed feed) {
  const auto id = feeds_.add(std::move(feed), [this] {
    base::MutexLock lock(mutex_);
    return !broken() && !closing_;
  });
  // The writer's thread pulls from it at once.
  if (id) wake_feeds();
  return id;
}

// An ordered feed's place among the connection's frames, closed once the feed is through its
// boundary or once the feed is dropped, whichever comes first.
struct ConnWriter::Place {
  explicit Place(ConnWriter* w) : writer(w) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() { close(); }
  void close() {
    if (place != 0) writer->close_place(std::exchange(place, 0));
  }
  // Behind an earlier ordered feed, or the frames sent after it.
  bool waiting() const { return place != 0 && !writer->place_first(place); }
  ConnWriter* writer;
  FeedOrder::Place place = 0;  // none until the feed was taken, and once closed
};

std::optional<FeedId> ConnWriter::add_ordered_feed(Feed feed) {
  auto place = std::make_shared<Place>(this);
  Feed ordered = [place, inner = std::move(feed)](FeedBatch& batch) {
    if (place->waiting()) return FeedStep::Idle;
    const FeedStep step = inner(batch);
    // Through its boundary: what was sent after it is queued right behind these frames, under
    // the feeds' lock, before anything a later pull gives.
    if (place->place != 0 && (batch.at_boundary || step != FeedStep::More))
      batch.on_queued = [then = std::move(batch.on_queued), place] {
        if (then) then();
        place->close();
      };
    return step;
  };
  const auto id = feeds_.add(std::move(ordered), [this, &place] {
    base::MutexLock lock(mutex_);
    if (broken() || closing_) return false;
    place->place = order_.open();
    return true;
  });
  if (id) wake_feeds();
  return id;
}

bool ConnWriter::place_first(FeedOrder::Place place) const {
  base::MutexLock lock(mutex_);
  return order_.first(place);
}

void ConnWriter::close_place(FeedOrder::Place place) {
  bool next = false;
  {
    base::MutexLock lock(mutex_);
    FeedOrder::Released released = order_.close(place);
    for (OutFrame& frame : released.frames) {
      add_queued(frame.frame.size() - frame.offset);
      queue_.push_back(std::move(frame));
    }
    next = released.next_first;
  }
  wake_.notify_one();
  // The next ordered feed may be pulled now.
  if (next) wake_feeds();
}

void ConnWriter::remove_feed(FeedId id) { feeds_.remove(id); }

void ConnWriter::wake_feeds() {
  // Already set: the writer's thread pulls after this anyway.
  if (feeds_woken_.exchange(true, std::memory_order_acq_rel)) return;
  // Taken and let go so the flag cannot slip between an idle thread's check and its wait.
  { base::MutexLock lock(mutex_); }
  wake_.notify_one();
}

std::size_t ConnWriter::queued_bytes() const {
  base::MutexLock lock(mutex_);
  return queued_bytes_ + order_.held_bytes();
}

ConnWriter::RoomWatch ConnWriter::watch_room(std::size_t below, std::function<void()> hook) {
  {
    base::MutexLock lock(mutex_);
    if (!broken() && queued_bytes_ + order_.held_bytes() >= below) {
      const std::uint64_t id = next_room_hook_++;
      room_hooks_.push_back(RoomHook{id, below, std::move(hook)});
      return RoomWatch(this, id);
    }
  }
  hook();
  return RoomWatch();
}

ConnWriter::RoomWatch::~RoomWatch() {
  if (writer_) writer_->withdraw_room_hook(id_);
}

void ConnWriter::withdraw_room_hook(std::uint64_t id) {
  base::MutexLock running(room_hooks_running_);
  base::MutexLock lock(mutex_);
  std::erase_if(room_hooks_, [&](const RoomHook& h) { return h.id == id; });
}

void ConnWriter::run_due_room_hooks() {
  base::MutexLock running(room_hooks_running_);
  std::vector<std::function<void()>> due;
  {
    base::MutexLock lock(mutex_);
    std::erase_if(room_hooks_, [&](RoomHook& h) REQUIRES(mutex_) {
      if (!broken() && queued_bytes_ + order_.held_bytes() >= h.below) return false;
      due.push_back(std::move(h.hook));
      return true;
    });
  }
  for (auto& hook : due) hook();
}

void ConnWriter::shut_down() { break_writer(); }

void ConnWriter::shut_down_after_queued() {
  {
    base::MutexLock lock(mutex_);
    closing_ = true;
    while (!broken() && queued_bytes_ != 0) drained_.wait(lock.native());
  }
  break_writer();
}

void ConnWriter::break_writer() {
  if (!broken_.exchange(true, std::memory_order_acq_rel)) {
    // shutdown(2) is safe beside a write in progress, which it ends. Both directions: the
    // command loop reading this socket then sees its end and cleans up.
    if (socket_.valid()) socket_.shutdown();
  }
  {
    base::MutexLock lock(mutex_);
    queue_.clear();
    queued_bytes_ = 0;
    // The places go with the frames they held: nothing is written any more.
    order_.clear();
  }
  drained_.notify_all();
  wake_.notify_all();
  run_due_room_hooks();
}

void ConnWriter::run(const std::stop_token& stop) {
  SocketPacer pacer(socket_, write_bound_);
  FeedSet::Pulled pulled;
  const SocketPacer::Credit credit_written = [this](std::size_t n, bool done) { return credit(n, done); };
  for (;;) {
    const Work work = next_work(stop, pulled, !pacer.empty());
    if (work == Work::End) break;
    if (work == Work::Pull)
      pulled = feeds_.pull([this](FeedBatch batch) { return queue_pulled(std::move(batch)); },
                           [this, &pacer] { return pull_room(pacer.piece()); });
    if (!top_up(pacer)) continue;
    if (broken() || !pacer.step(credit_written)) {
      break_writer();
      break;
    }
  }
  // Dropping a feed lets go of what it holds, which its producer then finds gone.
  feeds_.close();
}

ConnWriter::Work ConnWriter::next_work(const std::stop_token& stop, FeedSet::Pulled& pulled, bool writing) {
  base::MutexLock lock(mutex_);
  if (pulled.gave && !pulled.backlog && !writing) {
    feeds_woken_.store(true, std::memory_order_release);
    wake_.wait_until(lock.native(), stop, std::chrono::steady_clock::now() + FEED_PACE,
                     [&]() REQUIRES(mutex_) { return !queue_.empty() || broken(); });
    pulled.gave = false;
  }
  const auto may_pull = [&]() REQUIRES(mutex_) {
    return (pulled.backlog || feeds_woken_.load(std::memory_order_acquire)) && !closing_ &&
           queued_bytes_ < ROOM_BYTES;
  };
  // A write in progress goes on at once; the pull only takes the room it freed.
  if (!writing && !wake_.wait(lock.native(), stop,
                              [&]() REQUIRES(mutex_) { return !queue_.empty() || broken() || may_pull(); }))
    return Work::End;
  if (broken()) {
    queued_bytes_ = 0;
    drained_.notify_all();
    return Work::End;
  }
  if (!may_pull()) return Work::Write;
  // Cleared before the pull, so whatever a feed is given from now on is pulled again.
  feeds_woken_.store(false, std::memory_order_release);
  return Work::Pull;
}

std::size_t ConnWriter::pull_room(std::size_t piece) const {
  base::MutexLock lock(mutex_);
  // A brain that reads fast has large pieces written to it: its feeds then give whole batches,
  // which its socket takes as fast.
  return std::max(queued_bytes_ < ROOM_BYTES ? ROOM_BYTES - queued_bytes_ : 0, piece);
}

bool ConnWriter::top_up(SocketPacer& pacer) {
  base::MutexLock lock(mutex_);
  if (!pacer.take(queue_)) return false;
  writing_ = true;
  return true;
}

bool ConnWriter::credit(std::size_t n, bool done) {
  bool hooks_waiting = false;
  {
    base::MutexLock lock(mutex_);
    if (done) writing_ = false;
    if (broken()) return false;
    queued_bytes_ -= std::min(n, queued_bytes_);
    progress_at_ = std::chrono::steady_clock::now();
    // A hook added after this sees the new count itself, so an empty list needs no pass.
    hooks_waiting = !room_hooks_.empty();
  }
  drained_.notify_all();
  if (hooks_waiting) run_due_room_hooks();
  return true;
}

void ConnWriter::add_queued(std::size_t n) {
  // The brain is waited for from now on: what the write bound counts from.
  if (queued_bytes_ == 0 && n > 0) progress_at_ = std::chrono::steady_clock::now();
  queued_bytes_ += n;
}

std::chrono::steady_clock::time_point ConnWriter::last_progress() const {
  base::MutexLock lock(mutex_);
  return queued_bytes_ == 0 ? std::chrono::steady_clock::now() : progress_at_;
}

bool ConnWriter::queue_pulled(FeedBatch batch) {
  base::MutexLock lock(mutex_);
  // Closing: what is queued is all the connection still writes.
  if (broken() || closing_) return false;
  if (!batch.frames.empty()) {
    add_queued(batch.frames.size());
    queue_.push_back(OutFrame{std::move(batch.frames), 0, std::move(batch.on_written)});
  }
  return queued_bytes_ < ROOM_BYTES;
}

}  // namespace orv::ipc
