#pragma once
// Who this process is and whether another one still runs: the ids that name per-user and
// per-process files.

#include <cstdint>

namespace orv::platform {

std::uint32_t current_user_id();
std::uint32_t current_process_id();

// True only when no process has the id any longer (ESRCH); one we may not signal still runs.
bool process_gone(long pid);

}  // namespace orv::platform
