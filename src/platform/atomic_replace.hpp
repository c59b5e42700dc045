#pragma once
// Whole-file replacement: write a temporary file beside the target, rename it over the target.
// A reader sees the old or the new file, never a part. The one copy of this for every file the
// system replaces whole; each caller says what its file needs:
//
// - the temporary name (it must be beside the target: a rename does not cross file systems);
// - the temporary file's mode, and `sync`: the data reaches the device before the rename and
//   the rename itself after it, so a power loss cannot leave an empty file behind;
// - `no_follow`: a link found at the temporary name is removed and one planted later makes the
//   open fail, so the write never goes to a file elsewhere;
// - how a refused rename is tried again (someone briefly holding the target);
// - whether the temporary file stays after a failure.
//
// Writers of one target inside this process take turns (platform/target_lock.hpp), since they
// share the temporary name.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/fs.hpp"

namespace orv::platform {

// Seams for testing the retry loop without a file system or a clock.
struct RenameOps {
  // 0 or an errno value
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  std::function<void(std::chrono::milliseconds)> sleep;
};
RenameOps system_rename_ops();

// How many times a rename is tried, which refusals are tried again (none given: every one),
// and the pause in milliseconds after failed attempt n (1-based; none given: none).
struct RenameRetry {
  int attempts = 1;
  bool (*retryable)(int os_code) = nullptr;
  std::uint32_t (*delay_ms)(std::uint32_t attempt) = nullptr;
};

// Access refused or the target busy: EACCES, EPERM, EBUSY.
bool is_retryable_rename_error(int os_code);
// For an error that carries no operating-system code: a permission-denied kind.
bool is_retryable_rename_error(const base::Error& error);
// min(2 n, 50) milliseconds after failed attempt n (1-based).
std::uint32_t retry_delay_ms(std::uint32_t attempt);

// Renames, repeating a refused rename as `retry` says; the error is that of the last attempt.
base::Status rename_with_retry(const RenameRetry& retry, const std::filesystem::path& from,
                               const std::filesystem::path& to, const RenameOps& ops = system_rename_ops());

struct ReplaceOptions {
  std::filesystem::path temp;  // beside the target
  WriteOptions file;           // `sync` also makes the rename durable
  RenameRetry retry;
  bool keep_temp_on_failure = false;
};

// Replaces the target's content. The target's directory must exist. The error is the write's
// or the last rename's; the target is then unchanged.
base::Status replace_file(const std::filesystem::path& target, base::ByteView bytes,
                          const ReplaceOptions& options, const RenameOps& ops = system_rename_ops());

}  // namespace orv::platform
