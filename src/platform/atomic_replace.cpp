#include "platform/atomic_replace.hpp"

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/fs.hpp"

namespace orv::platform {

RenameOps system_rename_ops() {
  return RenameOps{
      [](const std::filesystem::path& from, const std::filesystem::path& to) {
        return rename_path(from, to);
      },
      [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); },
  };
}

base::Status rename_with_retry(int limit, const std::filesystem::path& from,
                               const std::filesystem::path& to) {
  return rename_with_retry(limit, from, to, system_rename_ops());
}

base::Status rename_with_retry(int limit, const std::filesystem::path& from, const std::filesystem::path& to,
                               const RenameOps& ops) {
  std::uint32_t attempts = 0;
  for (;;) {
    int code = ops.rename(from, to);
    if (code == 0) return base::ok();
    ++attempts;
    if (static_cast<int>(attempts) >= limit || !is_retryable_rename_error(code))
      return base::errno_error(code);
    ops.sleep(std::chrono::milliseconds(retry_delay_ms(attempts)));
  }
}

bool is_retryable_rename_error(int os_code) {
  return os_code == EACCES || os_code == EPERM || os_code == EBUSY;
}

bool is_retryable_rename_error(const base::Error& error) {
  return error.kind == base::ErrorKind::PermissionDenied;
}

std::uint32_t retry_delay_ms(std::uint32_t attempt) { return std::min<std::uint32_t>(2 * attempt, 50); }

}  // namespace orv::platform
