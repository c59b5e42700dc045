#pragma once
// A file's permission bits, and the one link that puts a finished file in place only where none
// is: for files that must be created whole and never replaced (a node's secret key).

#include <filesystem>

#include "base/result.hpp"

namespace orv::platform {

// The permission bits (the low 12 bits of st_mode) of what `path` names, links followed; the
// error is the operating system's, without the path.
base::Result<unsigned> file_mode_bits(const std::filesystem::path& path);

// link(2): `to` becomes a second name of `from`, or fails with EEXIST when `to` exists, so
// two processes creating the same file at once never overwrite each other. 0 on success,
// else the errno value.
int link_path(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace orv::platform
