/*
 * Carries a session's driver name and viewer count from memory to its info.json in three stages.
 * Noting overwrites the pending value and stamps it from one rising counter, so several notes
 * before a take collapse into the last. Taking swaps the pending notes out along with a shared
 * handle to the write order. Writing compares the stamps under that order's own lock, then updates
 * the file.
 */
#include "broker/info_mirror.hpp"

#include <utility>

#include "base/diag.hpp"
#include "store/perch.hpp"

namespace orv::broker {

void note_driven_by(InfoMirror& mirror, std::optional<std::string> driven_by) {
  mirror.pending.driven_by = std::move(driven_by);
  mirror.pending.driven_by_version = ++mirror.last_version;
}

void note_viewer_count(InfoMirror& mirror, std::uint32_t count) {
  mirror.pending.viewer_count = count;
  mirror.pending.viewer_count_version = ++mirror.last_version;
}

InfoUpdate take_info_update(InfoMirror& mirror, const std::string& endpoint) {
  InfoUpdate update;
  // Emptied before the endpoint check, so a session without an endpoint discards its notes;
  // last_version stays behind and later stamps keep rising.
  InfoNotes notes = std::exchange(mirror.pending, InfoNotes{});
  if (endpoint.empty()) return update;
  update.endpoint = endpoint;
  update.notes = std::move(notes);
  update.order = mirror.order;
  return update;
}

void write_info_update(const InfoUpdate& update) {
  if (update.empty() || !update.order) return;
  update.order->write(update.endpoint, update.notes);
}

void InfoWriteOrder::write(const std::string& endpoint, const InfoNotes& notes) {
  base::MutexLock lock(mutex_);
  // Each field is judged alone: once viewer count version 5 is written, a late update carrying
  // version 3 leaves the count untouched but may still bring a newer driver name.
  const bool driven_by = notes.driven_by_version > driven_by_;
  const bool viewer_count = notes.viewer_count_version > viewer_count_;
  if (!driven_by && !viewer_count) return;
  // Counted as written whatever the outcome: a skipped update is not retried, as before.
  if (driven_by) driven_by_ = notes.driven_by_version;
  if (viewer_count) viewer_count_ = notes.viewer_count_version;
  update_endpoint_info(endpoint, [&](store::InfoJson& info) {
    if (driven_by) info.driven_by = notes.driven_by;
    if (viewer_count)
      info.viewer_count =
          notes.viewer_count > 0 ? std::optional<std::uint32_t>(notes.viewer_count) : std::nullopt;
  });
}

void update_endpoint_info(const std::string& endpoint, const std::function<void(store::InfoJson&)>& setter) {
  if (endpoint.empty()) return;
  auto dir = store::session_dir(endpoint);
  if (!dir.ok()) {
    // A name that is not a path component has no directory at all; only a missing root is news.
    if (dir.error().kind == base::ErrorKind::InvalidInput) return;
    base::diag_line("INFO_JSON_NOT_UPDATED: ", "info.json of session \"" + endpoint +
                                                   "\" not updated: no data root: " + dir.error().message);
    return;
  }
  auto updated = store::update_info_locked(*dir, setter);
  // Callers get no status back, so this line is the only trace of a timeout.
  if (!updated.ok() && updated.error().kind == base::ErrorKind::TimedOut)
    base::diag_line("INFO_JSON_NOT_UPDATED: ",
                    "info.json of session \"" + endpoint + "\" not updated: .info.lock is held elsewhere");
}

}  // namespace orv::broker
