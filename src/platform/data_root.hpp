#pragma once
// Where the per-user data directory lives when ORV_HOME does not say.

#include <filesystem>

#include "base/result.hpp"

namespace orv::platform {

// In order: LOCALAPPDATA (non-empty) then orv-core; USERPROFILE (present, even empty) then
// AppData/Local/orv-core, the places a Windows installation uses; then the XDG data home
// (XDG_DATA_HOME, else HOME/.local/share) then orv-core. With none of them set the error reads
// "LOCALAPPDATA or USERPROFILE must be set on Windows: " and why USERPROFILE was unusable.
base::Result<std::filesystem::path> default_data_root();

}  // namespace orv::platform
