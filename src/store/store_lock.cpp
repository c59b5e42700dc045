/*
 * Names and takes the lock file beside a store file, creating the directory first because the lock
 * file lies in it.
 */
#include "store/store_lock.hpp"

#include "platform/fs.hpp"

namespace orv::store {

Path lock_path_for(const Path& target) {
  Path lock = target;
  lock += ".lock";
  return lock;
}

base::Result<platform::FileLock> lock_store(const Path& target) {
  ORV_TRY(platform::create_dir_all(target.parent_path(), platform::SECRET_DIR_MODE));
  return platform::FileLock::acquire(lock_path_for(target));
}

}  // namespace orv::store
