#include "broker/session_lock.hpp"

namespace orv::broker {

// The lock's own bookkeeping: the analysis checks its callers, not this.
void SessionLock::unlock() NO_THREAD_SAFETY_ANALYSIS {
  if (!held_) return;
  held_ = false;
  InfoUpdate update = take_info_update(session_.info, session_.endpoint);
  session_.mutex_.unlock();
  write_info_update(update);
}

}  // namespace orv::broker
