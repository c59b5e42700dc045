#pragma once
// The machine id: a stable name for the physical machine behind an endpoint key, which
// survives a reinstall that makes a new key. It never shows the system's raw identifier, only
// a digest of it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orv::net::mesh {

inline constexpr std::string_view MACHINE_ID_PREFIX = "orv-machine-id:";

// 64 lowercase hex characters: SHA-256 of the prefix followed by the trimmed raw id.
std::string derive_machine_id(std::string_view raw_id);

// The system's own identifier, trimmed; none when the system has none to give.
std::optional<std::string> machine_id_from_registry();

// The trimmed content of `machine-id` in the identity directory; when it is missing, unreadable
// or blank, a new raw id (the hex public key of a throw-away signing key) written there. None
// when a new id cannot be written.
std::optional<std::string> machine_id_file();
std::optional<std::string> machine_id_file_at(const std::filesystem::path& path);

// The machine id from the system's identifier, else from the file; read afresh on every call.
std::optional<std::string> machine_id();

}  // namespace orv::net::mesh
