#include "base/mutex.hpp"

#include <array>
#include <cstddef>
#include <string>

#include "base/diag.hpp"

namespace orv::base::lock_rank_detail {

namespace {

// Far more than any path nests; a thread that holds more is itself a fault.
constexpr std::size_t MAX_HELD = 32;

struct HeldMutex {
  const Mutex* mutex = nullptr;
  LockRank rank;
};

// Trivially destructible, so a lock taken by another thread-local's destructor still finds it.
thread_local std::array<HeldMutex, MAX_HELD> held_mutexes;
thread_local std::size_t held_count = 0;

std::string rank_text(const LockRank& rank) {
  return "\"" + std::string(rank.name) + "\" (rank " + std::to_string(rank.level) + ")";
}

}  // namespace

void check_order(const LockRank& rank) {
  const HeldMutex* highest = nullptr;
  for (std::size_t i = 0; i < held_count; ++i)
    if (highest == nullptr || held_mutexes[i].rank.level > highest->rank.level) highest = &held_mutexes[i];
  if (highest != nullptr && highest->rank.level >= rank.level)
    fatal("lock order: taking " + rank_text(rank) + " while holding " + rank_text(highest->rank));
}

void note_held(const Mutex& mutex, const LockRank& rank) {
  if (held_count == MAX_HELD)
    fatal("lock order: more than " + std::to_string(MAX_HELD) + " ranked mutexes held by one thread");
  held_mutexes[held_count++] = HeldMutex{&mutex, rank};
}

void note_released(const Mutex& mutex) {
  // Locks may be let go in any order; the latest note of this mutex goes.
  for (std::size_t i = held_count; i-- > 0;) {
    if (held_mutexes[i].mutex != &mutex) continue;
    for (std::size_t j = i + 1; j < held_count; ++j) held_mutexes[j - 1] = held_mutexes[j];
    --held_count;
    return;
  }
}

}  // namespace orv::base::lock_rank_detail
