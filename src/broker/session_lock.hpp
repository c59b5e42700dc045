#pragma once
// One critical section on a session: holds the session's mutex and, when it lets go, writes the
// info.json changes noted inside (broker/info_mirror.hpp), so no file lock and no synced write
// ever runs while the session's output reader may be waiting for the mutex.
//
//   {
//     SessionLock lock(*session);
//     choose_subscribe_role(*session, ...);   // may note viewer_count / driven_by
//   }                                         // released, then info.json written

#include "base/thread_safety.hpp"
#include "broker/session.hpp"

namespace orv::broker {

class SCOPED_CAPABILITY SessionLock {
 public:
  explicit SessionLock(Session& session) ACQUIRE(session.mutex_) : session_(session) {
    session.mutex_.lock();
  }
  ~SessionLock() RELEASE() { unlock(); }
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

  // Releases the mutex, then writes what was noted; does nothing the second time.
  void unlock() RELEASE();

 private:
  Session& session_;
  bool held_ = true;
};

}  // namespace orv::broker
