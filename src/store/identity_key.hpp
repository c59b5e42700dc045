#pragma once
// The node's identity key file: the 32-byte ed25519 secret as exactly 64 lowercase hex
// characters, in a file only its owner may read. The key is the node: a file that others may
// read, or that holds anything but the key, is refused rather than trusted, and a key is
// written once, never replaced.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "base/result.hpp"

namespace orv::store {

using Path = std::filesystem::path;

inline constexpr std::size_t IDENTITY_SECRET_LEN = 32;
using IdentitySecret = std::array<std::uint8_t, IDENTITY_SECRET_LEN>;

// identity_dir()/identity.key
Path identity_key_path();

// The secret in `file`. Errors (each naming the file):
//   "cannot read {file}: {why}"
//   "identity {file} may be read by others (mode 0640); it must be owner-only"
//   "bad identity in {file}: not exactly 64 lowercase hex characters"
// A missing file is the first, with the NotFound kind.
base::Result<IdentitySecret> read_identity_key(const Path& file);

// Writes `secret` to `file` (mode 0600, its directory made 0700 when missing) only if no file
// is there: the new file appears whole or not at all, and an existing one is never touched
// (an AlreadyExists-like invalid-input error "identity {file} already exists").
base::Status create_identity_key(const Path& file, const IdentitySecret& secret);

// The key in `file`, or, when there is none, `fresh` written there first. Two processes
// starting at once end up with the same key: the one whose write loses reads the winner's.
base::Result<IdentitySecret> load_or_create_identity_key(const Path& file, const IdentitySecret& fresh);

}  // namespace orv::store
