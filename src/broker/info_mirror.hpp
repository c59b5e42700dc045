#pragma once
// The broker's side of a session's info.json: the fields it mirrors there (who drives the
// session, how many viewers watch it, whether its input is backed up) and how they are written.
//
// An update can wait up to the store's lock bound for .info.lock and then does a synced atomic
// replace, so it never runs inside a session's critical section, which the session's output
// reader needs for every chunk. Code holding the session's mutex only notes the new values in
// the session's InfoMirror; whoever releases the mutex takes the notes and writes them after
// (SessionLock, broker/session_lock.hpp, does both):
//   note_viewer_count(session.info, n);                 // session locked
//   InfoUpdate update = take_info_update(session.info, session.endpoint);   // still locked
//   unlock;  write_info_update(update);
// Notes carry a rising version, so two threads that took notes in one order and write them in
// the other never leave the older value in the file.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.hpp"
#include "store/info.hpp"

namespace orv::broker {

// Values to write, each with the version it was noted at (0: nothing to write).
struct InfoNotes {
  std::optional<std::string> driven_by;
  std::uint64_t driven_by_version = 0;
  std::uint32_t viewer_count = 0;
  std::uint64_t viewer_count_version = 0;
};

// The versions already written, shared by every writer of one session's notes. Its lock is held
// across the file's update, so two writers of one session's info.json go one after the other.
class InfoWriteOrder {
 public:
  // Writes the notes that no newer write has overtaken, in one update of the endpoint's file.
  void write(const std::string& endpoint, const InfoNotes& notes) EXCLUDES(mutex_);

 private:
  base::Mutex mutex_;
  std::uint64_t driven_by_ GUARDED_BY(mutex_) = 0;
  std::uint64_t viewer_count_ GUARDED_BY(mutex_) = 0;
};

// Guarded by the owning session's mutex.
struct InfoMirror {
  InfoNotes pending;
  std::uint64_t last_version = 0;
  std::shared_ptr<InfoWriteOrder> order = std::make_shared<InfoWriteOrder>();
};

// Taken from a mirror under the session's mutex, written without it.
struct InfoUpdate {
  std::string endpoint;
  InfoNotes notes;
  std::shared_ptr<InfoWriteOrder> order;

  bool empty() const { return notes.driven_by_version == 0 && notes.viewer_count_version == 0; }
};

void note_driven_by(InfoMirror& mirror, std::optional<std::string> driven_by);
void note_viewer_count(InfoMirror& mirror, std::uint32_t count);

// Moves the pending notes out; empty for a session without an endpoint (it has no info.json).
InfoUpdate take_info_update(InfoMirror& mirror, const std::string& endpoint);

// Writes the notes that no newer write has overtaken, in one update of the file. Must not be
// called with a session's mutex held.
void write_info_update(const InfoUpdate& update);

// One update of the endpoint's info.json. A missing data root or a lock held elsewhere past the
// store's bound skips the update with one diagnostic line; other failures (no info.json, a
// directory that does not exist) are quiet, as the broker never depends on the file.
void update_endpoint_info(const std::string& endpoint, const std::function<void(store::InfoJson&)>& setter);

}  // namespace orv::broker
