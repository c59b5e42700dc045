#pragma once
// The operating system's own identifier of this machine, as a trimmed text.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace orv::platform {

// The system's machine identifier: the first of /etc/machine-id and /var/lib/dbus/machine-id
// that holds non-blank text, trimmed. None when neither does, just as when the system has no
// identifier to give.
std::optional<std::string> machine_guid();

// A candidate file holding more than this many bytes is no identifier (it counts as none).
inline constexpr std::size_t MACHINE_GUID_LIMIT = 256;

// The same read over the given candidate files, in order.
std::optional<std::string> machine_guid_from(std::span<const std::filesystem::path> candidates);

}  // namespace orv::platform
