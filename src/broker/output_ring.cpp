/*
 * Keeps the newest numbered chunks under one lock and finds a chunk by subtracting the oldest
 * number held from the wanted one, which works only while push receives numbers without gaps.
 */
#include "broker/output_ring.hpp"

namespace orv::broker {

void OutputRing::push(std::uint64_t seq, ipc::OutputChunk chunk) {
  ipc::OutputChunk gone;  // let go after the lock, so a reader never waits for a chunk's free
  base::MutexLock lock(mutex_);
  entries_.emplace_back(seq, std::move(chunk));
  if (entries_.size() <= capacity_) return;
  gone = std::move(entries_.front().second);
  entries_.pop_front();
}

std::optional<OutputRing::Entry> OutputRing::at_or_after(std::uint64_t seq) const {
  base::MutexLock lock(mutex_);
  if (entries_.empty() || seq > entries_.back().first) return std::nullopt;
  const std::uint64_t first = entries_.front().first;
  if (seq <= first) return entries_.front();
  // With 5 to 8 held, seq 7 gives index 7 - 5 = 2; the checks above keep the index inside the
  // deque.
  return entries_[static_cast<std::size_t>(seq - first)];
}

std::size_t OutputRing::size() const {
  base::MutexLock lock(mutex_);
  return entries_.size();
}

std::vector<OutputRing::Entry> OutputRing::entries() const {
  base::MutexLock lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

}  // namespace orv::broker
