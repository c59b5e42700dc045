#include "store/atomic.hpp"

#include "base/utf8.hpp"

namespace orv::store {

Path temp_path_for(const Path& target) {
  std::string name = target.filename().string();
  if (name.empty() || !base::is_valid_utf8(name)) name = "epoch";
  return target.parent_path() / (name + ".tmp");
}

const platform::RenameRetry STORE_RENAME_RETRY{RENAME_ATTEMPTS, platform::is_retryable_rename_error,
                                               platform::retry_delay_ms};

base::Status write_atomic(const Path& target, base::ByteView bytes, FileSecrecy secrecy) {
  platform::ReplaceOptions options;
  options.temp = temp_path_for(target);
  options.file.sync = true;  // the data must be on the device before the rename makes it the store
  // A link planted at the temporary name must not redirect the write to a file elsewhere.
  options.file.no_follow = true;
  if (secrecy == FileSecrecy::Secret) {
    options.file.mode = platform::SECRET_FILE_MODE;
    options.file.enforce_mode = true;
  }
  options.retry = STORE_RENAME_RETRY;
  return platform::replace_file(target, bytes, options);
}

}  // namespace orv::store
