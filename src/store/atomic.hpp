#pragma once
// Whole-file replacement of store files: write a temporary file beside the target, force it to
// the device, rename it over the target. A reader sees the old or the new file, never a part,
// and a power loss cannot leave an empty store behind.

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

// Replaces the target's content. The target's directory must exist. Writers of one target
// inside this process take turns, since they share the temporary name.
base::Status write_atomic(const Path& target, base::ByteView bytes,
                          FileSecrecy secrecy = FileSecrecy::Shared);
// The body of write_atomic.
base::Status write_atomic_bytes(const Path& target, base::ByteView bytes,
                                FileSecrecy secrecy = FileSecrecy::Shared);

}  // namespace orv::store
