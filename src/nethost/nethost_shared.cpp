/*
 * Keeps count of a host's running tasks and serves the locked lookups on its shared tables. Each
 * spawned task's coroutine frame owns one count, and the last count released wakes a host blocked
 * in wait_for_tasks. Room in the retained budget is made from a snapshot of the stream rings.
 */
#include "nethost/nethost_shared.hpp"

#include <vector>

namespace orv::nethost {

namespace {

struct TaskCount {
  explicit TaskCount(std::shared_ptr<NetShared> s) : shared(std::move(s)) { shared->live_tasks.fetch_add(1); }
  ~TaskCount() {
    // fetch_sub returns the value before the subtraction: with two tasks left the first to end
    // sees 2 and stays silent, the second sees 1 and tells.
    if (shared->live_tasks.fetch_sub(1) == 1) shared->tell_tasks_ended();
  }
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;
  std::shared_ptr<NetShared> shared;
};

asio::awaitable<void> counted(std::unique_ptr<TaskCount> count, asio::awaitable<void> task) {
  (void)count;  // held by the frame: counts the task until the frame is destroyed
  co_await std::move(task);
}

}  // namespace

void spawn_host_task(const std::shared_ptr<NetShared>& shared, asio::awaitable<void> task, std::string what) {
  // The count rises here, before the task is handed to the executor, so a wait begun right after
  // this call already includes it.
  base::spawn_detached(shared->ex, counted(std::make_unique<TaskCount>(shared), std::move(task)),
                       std::move(what));
}

void NetShared::tell_tasks_ended() {
  base::MutexLock lock(tasks_mutex_);
  tasks_ended_.notify_all();
}

void NetShared::wait_for_tasks(std::chrono::steady_clock::time_point deadline) {
  base::MutexLock lock(tasks_mutex_);
  tasks_ended_.wait_until(lock.native(), deadline, [&] { return live_tasks.load() == 0; });
}

void NetShared::publish(std::string kind, std::uint64_t conn_id, std::string remote_id_hex) {
  presence.with([&](PresenceHub& hub) { hub.publish(std::move(kind), conn_id, std::move(remote_id_hex)); });
}

std::shared_ptr<StreamRecord> NetShared::find_stream(std::uint64_t stream_id) {
  return streams.with([&](StreamTable& streams) -> std::shared_ptr<StreamRecord> {
    auto it = streams.find(stream_id);
    return it == streams.end() ? nullptr : it->second;
  });
}

void NetShared::make_room_for(std::uint64_t incoming) {
  if (retained->fits(incoming)) return;
  // Shared handles keep these rings alive once the streams lock is released, even if a row is
  // erased before make_room reaches its ring.
  std::vector<std::shared_ptr<RingCell>> cells;
  streams.with([&](StreamTable& table) {
    cells.reserve(table.size());
    for (const auto& [id, record] : table) cells.push_back(record->ring);
  });
  make_room(*retained, cells, incoming);
}

}  // namespace orv::nethost
