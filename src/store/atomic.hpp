#pragma once
// Whole-file replacement of store files: write a temporary file beside the target, force it to
// the device, rename it over the target. A reader sees the old or the new file, never a part,
// and a power loss cannot leave an empty store behind.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/fs.hpp"

namespace orv::store {

using Path = std::filesystem::path;

// The file-system helpers the stores share.
using platform::create_dir_all;
using platform::write_all;
using platform::write_file;

inline constexpr int RENAME_ATTEMPTS = 10;

enum class FileSecrecy {
  Shared,  // ordinary permissions
  Secret,  // 0600, also when an older file had wider permissions
};

// The fixed temporary name of a target: its file name plus ".tmp", or "epoch.tmp" when the
// target has no file name or the name is not valid UTF-8.
Path temp_path_for(const Path& target);

// Replaces the target's content. The target's directory must exist. Writers of one target
// inside this process take turns, since they share the temporary name.
base::Status write_atomic(const Path& target, base::ByteView bytes,
                          FileSecrecy secrecy = FileSecrecy::Shared);
// The body of write_atomic.
base::Status write_atomic_bytes(const Path& target, base::ByteView bytes,
                                FileSecrecy secrecy = FileSecrecy::Shared);

// Seams for testing the retry loop without a file system or a clock.
struct RenameOps {
  std::function<int(const Path& from, const Path& to)> rename;  // 0 or an errno value
  std::function<void(std::chrono::milliseconds)> sleep;
};
RenameOps system_rename_ops();

// Renames, repeating a refused rename (someone briefly holding the target) up to `limit`
// attempts; the error is that of the last attempt.
base::Status rename_with_retry(int limit, const Path& from, const Path& to);
base::Status rename_with_retry(int limit, const Path& from, const Path& to, const RenameOps& ops);

// Access refused or the target busy: EACCES, EPERM, EBUSY.
bool is_retryable_rename_error(int os_code);
// For an error that carries no operating-system code: a permission-denied kind.
bool is_retryable_rename_error(const base::Error& error);
// min(2 n, 50) milliseconds after failed attempt n (1-based).
std::uint32_t retry_delay_ms(std::uint32_t attempt);

}  // namespace orv::store
