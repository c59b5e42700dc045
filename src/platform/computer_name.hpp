#pragma once
// The machine's human-readable name.

#include <optional>
#include <string>

namespace orv::platform {

// COMPUTERNAME when it is set (none when it is not valid UTF-8), else the host name; untrimmed.
std::optional<std::string> computer_name();

}  // namespace orv::platform
