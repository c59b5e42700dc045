#include "broker/session_lock.hpp"

namespace orv::broker {

void SessionLock::unlock() {
  if (!lock_.owns_lock()) return;
  InfoUpdate update = take_info_update(session_.info, session_.endpoint);
  lock_.unlock();
  write_info_update(update);
}

}  // namespace orv::broker
