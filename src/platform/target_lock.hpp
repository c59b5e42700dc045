#pragma once
// One in-process mutex per target path, for writers that share a fixed temporary file name.

#include <filesystem>
#include <memory>
#include <mutex>

namespace orv::platform {

// Holds the target's mutex while it lives. Paths are compared after making them absolute and
// lexically normal, so "a/../b" and "b" are one target.
class TargetLock {
 public:
  explicit TargetLock(const std::filesystem::path& target);

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::lock_guard<std::mutex> guard_;
};

}  // namespace orv::platform
