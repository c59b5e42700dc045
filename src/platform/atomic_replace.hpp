#pragma once
// Renames that are tried again while the target is briefly held by someone else.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/result.hpp"

namespace orv::platform {

// Seams for testing the retry loop without a file system or a clock.
struct RenameOps {
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>
      rename;  // 0 or an errno value
  std::function<void(std::chrono::milliseconds)> sleep;
};
RenameOps system_rename_ops();

// Renames, repeating a refused rename (someone briefly holding the target) up to `limit`
// attempts; the error is that of the last attempt.
base::Status rename_with_retry(int limit, const std::filesystem::path& from, const std::filesystem::path& to);
base::Status rename_with_retry(int limit, const std::filesystem::path& from, const std::filesystem::path& to,
                               const RenameOps& ops);

// Access refused or the target busy: EACCES, EPERM, EBUSY.
bool is_retryable_rename_error(int os_code);
// For an error that carries no operating-system code: a permission-denied kind.
bool is_retryable_rename_error(const base::Error& error);
// min(2 n, 50) milliseconds after failed attempt n (1-based).
std::uint32_t retry_delay_ms(std::uint32_t attempt);

}  // namespace orv::platform
