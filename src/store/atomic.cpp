#include "store/atomic.hpp"

#include <system_error>

#include "base/utf8.hpp"
#include "platform/target_lock.hpp"

namespace orv::store {

Path temp_path_for(const Path& target) {
  std::string name = target.filename().string();
  if (name.empty() || !base::is_valid_utf8(name)) name = "epoch";
  return target.parent_path() / (name + ".tmp");
}

base::Status write_atomic(const Path& target, base::ByteView bytes, FileSecrecy secrecy) {
  return write_atomic_bytes(target, bytes, secrecy);
}

base::Status write_atomic_bytes(const Path& target, base::ByteView bytes, FileSecrecy secrecy) {
  platform::TargetLock lock(target);
  Path temp = temp_path_for(target);
  platform::WriteOptions options;
  options.sync = true;  // the data must be on the device before the rename makes it the store
  // A link planted at the temporary name must not redirect the write to a file elsewhere.
  options.no_follow = true;
  if (secrecy == FileSecrecy::Secret) {
    options.mode = platform::SECRET_FILE_MODE;
    options.enforce_mode = true;
  }
  // The temporary name is ours alone (writers of the target take turns): a link found there
  // is removed, never followed. One planted after this check makes the open fail instead.
  if (std::error_code ec; std::filesystem::is_symlink(std::filesystem::symlink_status(temp, ec)))
    (void)platform::remove_path(temp);
  ORV_TRY(platform::write_file(temp, bytes, options));
  if (auto renamed = platform::rename_with_retry(RENAME_ATTEMPTS, temp, target); !renamed.ok()) {
    (void)platform::remove_path(temp);
    return renamed;
  }
  // Make the rename itself durable. The new content is already in place for readers, so a
  // directory that cannot be synced does not turn the replace into a failure.
  (void)platform::sync_dir(target.parent_path());
  return base::ok();
}

}  // namespace orv::store
