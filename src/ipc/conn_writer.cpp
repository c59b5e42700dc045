#include "ipc/conn_writer.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <vector>

#include "ipc/codec.hpp"
#include "ipc/frame.hpp"
#include "platform/fd_wait.hpp"

namespace orv::ipc {

namespace {

// One write hands the socket at most this many frames or bytes, so the hooks of the frames at
// the front run soon and a batch does not hold a large part of the queue as "in flight".
constexpr std::size_t BATCH_FRAMES = 256;
constexpr std::size_t BATCH_BYTES = 1024 * 1024;

}  // namespace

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
    if (!held_.empty()) {
      // A replay is still being written: the frame waits behind it (lift_barrier).
      const std::size_t all = queued_bytes_ + held_bytes_;
      if (all > 0 && all + frame.size() > QUEUE_BYTES) {
        outcome = Outcome::Full;
      } else {
        held_bytes_ += frame.size();
        held_.push_back(Held{0, Item{std::move(frame), 0, std::move(on_written)}});
        return true;
      }
    } else if (queue_.empty() && !writing_) {
      // Nothing ahead of this frame: one write that cannot wait, on the offering thread, saves
      // the writer's thread a wake-up for every reply to a brain that reads. What the socket
      // does not take at once waits in the queue like any other frame.
      const base::ByteView whole(frame);
      auto n = socket_.try_write_parts(std::span(&whole, 1), SOCKET_WRITE_BYTES);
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
        queue_.push_back(Item{std::move(frame), offset, std::move(on_written)});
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

std::optional<ConnWriter::FeedId> ConnWriter::add_feed(Feed feed) {
  const auto id = feeds_.add(std::move(feed), [this] {
    base::MutexLock lock(mutex_);
    return !broken() && !closing_;
  });
  // The writer's thread pulls from it at once.
  if (id) wake_feeds();
  return id;
}

// An ordered feed's place among the connection's frames, given up (lift_barrier) once the feed
// first had nothing more to give, or once the feed is dropped, whichever comes first.
struct ConnWriter::Barrier {
  explicit Barrier(ConnWriter* w) : writer(w) {}
  Barrier(const Barrier&) = delete;
  Barrier& operator=(const Barrier&) = delete;
  ~Barrier() { lift(); }
  void lift() {
    if (id != 0) writer->lift_barrier(std::exchange(id, 0));
  }
  ConnWriter* writer;
  std::uint64_t id = 0;  // none until the feed was taken, and once lifted
};

std::optional<ConnWriter::FeedId> ConnWriter::add_ordered_feed(Feed feed) {
  auto barrier = std::make_shared<Barrier>(this);
  Feed ordered = [barrier, inner = std::move(feed)](FeedBatch& batch) {
    // Behind an earlier ordered feed, or the frames sent after it: not yet.
    if (barrier->id != 0 && !barrier->writer->barrier_active(barrier->id)) return FeedStep::Idle;
    const FeedStep step = inner(batch);
    if (step != FeedStep::More)
      batch.on_queued = [then = std::move(batch.on_queued), barrier] {
        if (then) then();
        barrier->lift();
      };
    return step;
  };
  const auto id = feeds_.add(std::move(ordered), [this, &barrier] {
    base::MutexLock lock(mutex_);
    if (broken() || closing_) return false;
    barrier->id = next_barrier_++;
    held_.push_back(Held{barrier->id, Item{}});
    return true;
  });
  if (id) wake_feeds();
  return id;
}

bool ConnWriter::barrier_active(std::uint64_t id) const {
  base::MutexLock lock(mutex_);
  return !held_.empty() && held_.front().barrier == id;
}

void ConnWriter::lift_barrier(std::uint64_t id) {
  bool next = false;
  {
    base::MutexLock lock(mutex_);
    const auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.barrier == id; });
    if (it == held_.end()) return;
    const bool active = it == held_.begin();
    held_.erase(it);
    // One behind the active barrier: what follows it keeps its place behind that one.
    if (!active) return;
    // What was sent after it goes on the queue behind what the feed gave, up to the next.
    while (!held_.empty() && held_.front().barrier == 0) {
      const std::size_t size = held_.front().item.frame.size();
      held_bytes_ -= size;
      add_queued(size);
      queue_.push_back(std::move(held_.front().item));
      held_.pop_front();
    }
    next = !held_.empty();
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
  return queued_bytes_ + held_bytes_;
}

ConnWriter::RoomWatch ConnWriter::watch_room(std::size_t below, std::function<void()> hook) {
  {
    base::MutexLock lock(mutex_);
    if (!broken() && queued_bytes_ + held_bytes_ >= below) {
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
      if (!broken() && queued_bytes_ + held_bytes_ >= h.below) return false;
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
    // The barriers go with the frames they held: nothing is written any more.
    held_.clear();
    held_bytes_ = 0;
  }
  drained_.notify_all();
  wake_.notify_all();
  run_due_room_hooks();
}

void ConnWriter::run(const std::stop_token& stop) {
  Writing writing;
  Pulled pulled;
  for (;;) {
    const Work work = next_work(stop, pulled, !writing.batch.empty());
    if (work == Work::End) break;
    if (work == Work::Pull)
      pulled = feeds_.pull([this](FeedBatch batch) { return queue_pulled(std::move(batch)); },
                           [this, &writing] { return pull_room(writing.piece); });
    if (!top_up_batch(writing)) continue;
    if (!write_step(writing)) {
      break_writer();
      break;
    }
  }
  // Dropping a feed lets go of what it holds, which its producer then finds gone.
  feeds_.close();
}

ConnWriter::Work ConnWriter::next_work(const std::stop_token& stop, Pulled& pulled, bool writing) {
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

bool ConnWriter::top_up_batch(Writing& writing) {
  std::size_t bytes = 0;
  for (const Item& item : writing.batch) bytes += item.frame.size() - item.offset;
  const bool started = !writing.batch.empty();
  base::MutexLock lock(mutex_);
  while (!queue_.empty() && writing.batch.size() < BATCH_FRAMES &&
         (writing.batch.empty() || bytes < BATCH_BYTES)) {
    bytes += queue_.front().frame.size() - queue_.front().offset;
    writing.batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  if (writing.batch.empty()) return false;
  writing_ = true;
  // The bound counts from the batch's start, and from each byte the socket takes after.
  if (!started) writing.last_progress = std::chrono::steady_clock::now();
  return true;
}

void ConnWriter::count_written(Writing& writing, std::size_t n) {
  // Frames whole on the socket leave the batch; their hooks run now, even if a later one fails.
  while (n > 0 && !writing.batch.empty()) {
    Item& front = writing.batch.front();
    const std::size_t take = std::min(n, front.frame.size() - front.offset);
    front.offset += take;
    n -= take;
    if (front.offset < front.frame.size()) break;
    WrittenHook hook = std::move(front.on_written);
    writing.batch.pop_front();
    if (hook) hook();
  }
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
    queue_.push_back(Item{std::move(batch.frames), 0, std::move(batch.on_written)});
  }
  return queued_bytes_ < ROOM_BYTES;
}

// What the next step hands the socket: up to the piece, of whole socket writes unless it is the
// batch's end. The batch is topped up before each step, so a write shorter than
// SOCKET_WRITE_BYTES goes to the socket only when nothing more is queued after it: short writes
// cost the socket as much room as whole ones, and one at the head of a full socket frees too
// little when the brain reads it to let the next write in.
void ConnWriter::step_parts(const Writing& writing, std::vector<base::ByteView>& parts) {
  parts.clear();
  std::size_t room = writing.piece;
  bool cut = false;  // the batch goes on past these parts
  for (const Item& item : writing.batch) {
    if (room == 0 || parts.size() == platform::LocalStream::MAX_WRITE_PARTS) {
      cut = true;
      break;
    }
    const base::ByteView left = base::ByteView(item.frame).subspan(item.offset);
    parts.push_back(left.first(std::min(left.size(), room)));
    cut = parts.back().size() < left.size();
    room -= parts.back().size();
  }
  if (!cut) return;
  std::size_t total = writing.piece - room;
  std::size_t excess = total % SOCKET_WRITE_BYTES;
  if (excess == total) return;  // less than one whole write: it goes as it is
  while (excess > 0) {
    const std::size_t drop = std::min(excess, parts.back().size());
    parts.back() = parts.back().first(parts.back().size() - drop);
    if (parts.back().empty()) parts.pop_back();
    excess -= drop;
  }
}

// The socket's own buffer frees its room only once the brain has read a whole write (each write
// is its own buffer there, of up to about 36 KiB), so a large write to a brain that reads a
// little at a time makes no progress for as long as that brain takes to read all of it, however
// steadily it reads. The writer therefore hands the socket writes of SOCKET_WRITE_BYTES, many in
// one call, whatever the brain read before: one that reads fast and then slowly still frees room
// every few KB it reads. How much one step hands the socket (its piece) follows what the socket
// took after its last wait, halved, between MIN_WRITE_PIECE and MAX_WRITE_PIECE, grown while
// whole batches go without a wait; it is also what a pull may give (pull_room), so a brain that
// reads a little at a time takes a little more from its feeds with each read, and one that reads
// fast gets whole batches. Each send is non-blocking on its own (the descriptor's flags are
// shared with the reading half and stay blocking); waiting happens in poll, and the bound
// restarts with every byte the socket takes.
bool ConnWriter::write_step(Writing& writing) {
  if (!socket_.valid()) return false;
  bool progressed = false;
  bool waited = false;
  std::vector<base::ByteView> parts;
  for (;;) {
    if (broken()) return false;
    step_parts(writing, parts);
    auto sent = socket_.try_write_parts(parts, SOCKET_WRITE_BYTES);
    // The peer is gone or the socket failed. Nobody is told; shutting the socket down makes
    // sure the command loop finds out at its next read even after a partial frame.
    if (!sent.ok() || (*sent && **sent == 0)) return false;
    if (*sent) {
      const std::size_t n = **sent;
      count_written(writing, n);
      writing.burst += n;
      writing.last_progress = std::chrono::steady_clock::now();
      writing.retry = MIN_WRITE_RETRY;
      progressed = true;
      const bool done = writing.batch.empty();
      if (!credit(n, done)) return false;
      if (done) {
        if (!waited && !writing.blocked) writing.piece = std::min(writing.piece * 2, MAX_WRITE_PIECE);
        writing.blocked = false;
        return true;
      }
      continue;
    }
    // Full. What it took since its last wait is what the brain frees between two looks.
    if (waited || writing.blocked) {
      writing.piece = std::clamp(writing.burst / 2, MIN_WRITE_PIECE, MAX_WRITE_PIECE);
      writing.piece -= writing.piece % SOCKET_WRITE_BYTES;
    }
    writing.burst = 0;
    writing.blocked = true;
    // The room this freed goes to the feeds before the writer waits again.
    if (progressed) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        writing.last_progress + write_bound_ - std::chrono::steady_clock::now());
    // A half-written frame leaves the stream unusable anyway; dropping the connection is
    // the only way to let go of what is queued for it.
    if (left.count() <= 0) return false;
    // The socket shows itself writable only once three quarters of what it holds were read,
    // while a write succeeds as soon as one of its buffers was: so the writer also tries again
    // after a short wait that grows while nothing is taken.
    const std::chrono::milliseconds wait(std::min<long long>(left.count() + 1, writing.retry.count()));
    if (!platform::wait_for(socket_.fd(), platform::Readiness::Writable, wait).ok()) return false;
    writing.retry = std::min(writing.retry * 2, MAX_WRITE_RETRY);
    waited = true;
  }
}

}  // namespace orv::ipc
