#pragma once
// The records of the broker's sessions: the table entry of one session (its terminal, its input
// queue, its output reader, its translation child, its exit watcher) and the table. The state
// its output fans out from, Session, is in broker/fanout.hpp.
//
// Locks: the sessions table before a session; a session's lock and those after it are
// described in broker/fanout.hpp.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/guarded.hpp"
#include "base/mutex.hpp"
#include "base/owned_thread.hpp"
#include "base/queue.hpp"
#include "broker/fanout.hpp"
#include "broker/info_mirror.hpp"
#include "ipc/conn_writer.hpp"
#include "ipc/frame.hpp"
#include "ipc/output_frame.hpp"
#include "term/pty.hpp"
#include "term/reader.hpp"

namespace orv::broker {

struct InputQueue;
namespace translation {
struct Translator;
}  // namespace translation

// The fields are in the order spawn starts their threads (input writer, output reader,
// translation child, exit watcher), so dropping an entry joins them in the reverse order.
struct SessionEntry {
  std::string endpoint;
  std::shared_ptr<term::PtySession> pty;
  std::shared_ptr<InputQueue> input;
  std::optional<term::ReaderHandle> reader;
  SessionHandle session;
  std::shared_ptr<translation::Translator> translator;  // null without a translation child
  base::OwnedThread exit_watcher;
};

// The broker's sessions by id. Its lock comes before any session's, and is held only while an
// entry is looked up, added or taken out: never while a session's lock is waited for.
class SessionsTable {
 public:
  // Runs `f(entries)` under the table's lock and returns what it returns.
  template <class F>
  decltype(auto) with_entries(F&& f) EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    return std::forward<F>(f)(entries_);
  }
  // Runs `f(entries)` under the table's lock unless the table is closed; true when it ran. A
  // new session goes in only through here, so none is added once the broker ends its sessions.
  template <class F>
  bool with_open_entries(F&& f) EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    if (closed_) return false;
    std::forward<F>(f)(entries_);
    return true;
  }
  // Takes every entry out and closes the table to new ones.
  std::map<std::uint64_t, SessionEntry> close() EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    closed_ = true;
    return std::exchange(entries_, {});
  }

 private:
  base::Mutex mutex_{base::lock_rank::SESSIONS_TABLE};
  std::map<std::uint64_t, SessionEntry> entries_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace orv::broker
