#pragma once
// The lock between writers of one store file. Every read-modify-write of a store (two joins
// from one data root, two brokers of one user, a joiner beside a responder) holds the lock
// file beside the store while it reloads the file, applies its own change and replaces it, so
// no writer saves an old copy over another's entries, and the fixed temporary name of the
// replace is used by one writer at a time.

#include <filesystem>

#include "base/result.hpp"
#include "platform/file_lock.hpp"

namespace orv::store {

using Path = std::filesystem::path;

// "<target>.lock" in the target's directory.
Path lock_path_for(const Path& target);

// Creates the target's directory (0700, as the saves do) and takes the lock, waiting as long
// as another writer holds it. flock locks belong to the open file, so two threads of one
// process exclude each other as two processes do.
base::Result<platform::FileLock> lock_store(const Path& target);

}  // namespace orv::store
