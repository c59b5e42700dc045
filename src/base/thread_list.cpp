/*
 * Entries are swapped out under the lock but destroyed after its release, so joining never holds
 * up other users of the mutex.
 */
#include "base/thread_list.hpp"

namespace orv::base {

ThreadList::~ThreadList() {
  std::list<Entry> left;
  {
    MutexLock lock(mutex_);
    left.swap(entries_);
  }
  while (!left.empty()) left.pop_back();
}

std::size_t ThreadList::size() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

void ThreadList::prune_ended() {
  // Acquire pairs with the release store that ends the thread's body.
  entries_.remove_if([](const Entry& e) { return e.ended->load(std::memory_order_acquire); });
}

}  // namespace orv::base
