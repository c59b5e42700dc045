#include "platform/atomic_replace.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/target_lock.hpp"

namespace orv::platform {

RenameOps system_rename_ops() {
  return RenameOps{
      [](const std::filesystem::path& from, const std::filesystem::path& to) {
        return rename_path(from, to);
      },
      [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); },
  };
}

bool is_retryable_rename_error(int os_code) {
  return os_code == EACCES || os_code == EPERM || os_code == EBUSY;
}

bool is_retryable_rename_error(const base::Error& error) {
  return error.kind == base::ErrorKind::PermissionDenied;
}

std::uint32_t retry_delay_ms(std::uint32_t attempt) { return std::min<std::uint32_t>(2 * attempt, 50); }

base::Status rename_with_retry(const RenameRetry& retry, const std::filesystem::path& from,
                               const std::filesystem::path& to, const RenameOps& ops) {
  std::uint32_t attempts = 0;
  for (;;) {
    int code = ops.rename(from, to);
    if (code == 0) return base::ok();
    ++attempts;
    if (static_cast<int>(attempts) >= retry.attempts ||
        (retry.retryable != nullptr && !retry.retryable(code)))
      return base::errno_error(code);
    if (retry.delay_ms != nullptr) ops.sleep(std::chrono::milliseconds(retry.delay_ms(attempts)));
  }
}

base::Status replace_file(const std::filesystem::path& target, base::ByteView bytes,
                          const ReplaceOptions& options, const RenameOps& ops) {
  TargetLock lock(target);
  const std::filesystem::path& temp = options.temp;
  // The temporary name is ours alone (writers of the target take turns): a link found there
  // is removed, never followed. One planted after this check makes the open fail instead.
  if (std::error_code ec;
      options.file.no_follow && std::filesystem::is_symlink(std::filesystem::symlink_status(temp, ec)))
    (void)remove_path(temp);
  base::Status done = write_file(temp, bytes, options.file);
  if (done.ok()) done = rename_with_retry(options.retry, temp, target, ops);
  if (!done.ok()) {
    if (!options.keep_temp_on_failure) (void)remove_path(temp);
    return done;
  }
  // Make the rename itself durable. The new content is already in place for readers, so a
  // directory that cannot be synced does not turn the replace into a failure.
  if (options.file.sync) (void)sync_dir(target.parent_path());
  return base::ok();
}

}  // namespace orv::platform
