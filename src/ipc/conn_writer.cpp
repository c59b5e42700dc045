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
    if (queue_.empty() && !writing_) {
      // Nothing ahead of this frame: one write that cannot wait, on the offering thread, saves
      // the writer's thread a wake-up for every reply to a brain that reads. What the socket
      // does not take at once waits in the queue like any other frame.
      auto n = socket_.try_write_some(frame);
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
        queued_bytes_ += left;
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
  return queued_bytes_;
}

ConnWriter::RoomWatch ConnWriter::watch_room(std::size_t below, std::function<void()> hook) {
  {
    base::MutexLock lock(mutex_);
    if (!broken() && queued_bytes_ >= below) {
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
      if (!broken() && queued_bytes_ >= h.below) return false;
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
  }
  drained_.notify_all();
  wake_.notify_all();
  run_due_room_hooks();
}

void ConnWriter::run(const std::stop_token& stop) {
  std::deque<Item> batch;
  Pulled pulled;
  for (;;) {
    const Work work = next_work(stop, pulled);
    if (work == Work::End) break;
    if (work == Work::Pull)
      pulled = feeds_.pull([this](FeedBatch batch) { return queue_pulled(std::move(batch)); });
    if (!take_batch(batch)) continue;
    if (!write_batch(batch)) {
      break_writer();
      break;
    }
  }
  // Dropping a feed lets go of what it holds, which its producer then finds gone.
  feeds_.close();
}

ConnWriter::Work ConnWriter::next_work(const std::stop_token& stop, Pulled& pulled) {
  base::MutexLock lock(mutex_);
  if (pulled.gave && !pulled.backlog) {
    feeds_woken_.store(true, std::memory_order_release);
    wake_.wait_until(lock.native(), stop, std::chrono::steady_clock::now() + FEED_PACE,
                     [&]() REQUIRES(mutex_) { return !queue_.empty() || broken(); });
    pulled.gave = false;
  }
  const auto may_pull = [&]() REQUIRES(mutex_) {
    return (pulled.backlog || feeds_woken_.load(std::memory_order_acquire)) && !closing_ &&
           queued_bytes_ < ROOM_BYTES;
  };
  if (!wake_.wait(lock.native(), stop,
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

bool ConnWriter::take_batch(std::deque<Item>& batch) {
  base::MutexLock lock(mutex_);
  std::size_t bytes = 0;
  while (!queue_.empty() && batch.size() < BATCH_FRAMES && (batch.empty() || bytes < BATCH_BYTES)) {
    bytes += queue_.front().frame.size() - queue_.front().offset;
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  if (batch.empty()) return false;
  writing_ = true;
  return true;
}

bool ConnWriter::write_batch(std::deque<Item>& batch) {
  std::size_t written = 0;
  for (const auto& item : batch) written += item.frame.size() - item.offset;
  const bool ok = write_items(batch);
  batch.clear();
  bool hooks_waiting = false;
  {
    base::MutexLock lock(mutex_);
    writing_ = false;
    queued_bytes_ = ok && !broken() ? queued_bytes_ - written : 0;
    // A hook added after this sees the new count itself, so an empty list needs no pass.
    hooks_waiting = !room_hooks_.empty();
  }
  drained_.notify_all();
  if (hooks_waiting) run_due_room_hooks();
  return ok;
}

bool ConnWriter::queue_pulled(FeedBatch batch) {
  base::MutexLock lock(mutex_);
  // Closing: what is queued is all the connection still writes.
  if (broken() || closing_) return false;
  if (!batch.frames.empty()) {
    queued_bytes_ += batch.frames.size();
    queue_.push_back(Item{std::move(batch.frames), 0, std::move(batch.on_written)});
  }
  return queued_bytes_ < ROOM_BYTES;
}

bool ConnWriter::write_items(std::deque<Item>& items) {
  if (!socket_.valid()) return false;
  std::vector<base::ByteView> parts;
  parts.reserve(items.size());
  for (auto& item : items) parts.push_back(base::ByteView(item.frame).subspan(item.offset));
  std::size_t first = 0;  // the first part with bytes left

  // Each send is non-blocking on its own (the descriptor's flags are shared with the reading
  // half and stay blocking); waiting happens in poll, and the bound restarts with every byte
  // the socket takes.
  auto deadline = std::chrono::steady_clock::now() + write_bound_;
  while (first < parts.size()) {
    if (broken()) return false;
    auto sent = socket_.try_write_parts(std::span(parts).subspan(first));
    // The peer is gone or the socket failed. Nobody is told; shutting the socket down makes
    // sure the command loop finds out at its next read even after a partial frame.
    if (!sent.ok() || (*sent && **sent == 0)) return false;
    if (*sent) {
      auto left = **sent;
      while (left > 0 && first < parts.size()) {
        const std::size_t take = std::min(left, parts[first].size());
        parts[first] = parts[first].subspan(take);
        left -= take;
        if (parts[first].empty()) {
          // This frame is whole on the socket: its hook runs now, even if a later one fails.
          if (auto& hook = items[first].on_written) hook();
          ++first;
        }
      }
      deadline = std::chrono::steady_clock::now() + write_bound_;
      continue;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A half-written frame leaves the stream unusable anyway; dropping the connection is
    // the only way to let go of what is queued for it.
    if (left.count() <= 0) return false;
    const std::chrono::milliseconds wait(std::min<long long>(left.count() + 1, 1000));
    if (!platform::wait_for(socket_.fd(), platform::Readiness::Writable, wait).ok()) return false;
  }
  return true;
}

}  // namespace orv::ipc
