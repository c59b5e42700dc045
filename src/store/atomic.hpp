#pragma once
// Whole-file replacement of store files: write a temporary file beside the target, force it to
// the device, rename it over the target (platform/atomic_replace.hpp). A reader sees the old or
// the new file, never a part, and a power loss cannot leave an empty store behind.

#include <filesystem>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/atomic_replace.hpp"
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

// A refused rename (someone briefly holding the target) is tried again up to RENAME_ATTEMPTS
// times, min(2 n, 50) ms after failed attempt n.
extern const platform::RenameRetry STORE_RENAME_RETRY;

// Replaces the target's content (platform::replace_file: synced, no link followed, the
// temporary file removed on failure). The target's directory must exist. Writers of one target
// inside this process take turns, since they share the temporary name.
base::Status write_atomic(const Path& target, base::ByteView bytes,
                          FileSecrecy secrecy = FileSecrecy::Shared);

}  // namespace orv::store
