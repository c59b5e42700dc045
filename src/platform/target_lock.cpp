/*
 * Gives all lock holders of one normalised path the same mutex, found through a process-wide
 * registry of weak pointers. The registry owns nothing: an entry expires when the last TargetLock
 * using it is gone.
 */
#include "platform/target_lock.hpp"

#include <map>
#include <string>
#include <system_error>

namespace orv::platform {

namespace {

std::shared_ptr<std::mutex> mutex_for(const std::filesystem::path& target) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(target, ec);
  std::string key = (ec ? target : absolute).lexically_normal().string();
  std::lock_guard lock(registry_mutex);
  if (registry.size() > 64) {
    // Targets nobody writes right now need no entry.
    for (auto it = registry.begin(); it != registry.end();)
      it = it->second.expired() ? registry.erase(it) : ++it;
  }
  auto& slot = registry[key];
  auto mutex = slot.lock();
  if (!mutex) {
    mutex = std::make_shared<std::mutex>();
    slot = mutex;
  }
  return mutex;
}

}  // namespace

// The registry's own lock is already released here, so waiting for a busy target does not hold up
// others. Members are destroyed in reverse order, so guard_ unlocks before mutex_ lets go.
TargetLock::TargetLock(const std::filesystem::path& target) : mutex_(mutex_for(target)), guard_(*mutex_) {}

}  // namespace orv::platform
