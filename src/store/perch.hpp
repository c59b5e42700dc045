#pragma once
// The data root and every path below it. Nothing is cached: each call reads the environment
// afresh, and nothing here touches the file system.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace orv::store {

using Path = std::filesystem::path;

// ORV_HOME when it is set, valid text and not empty (used as given, even when relative);
// otherwise default_data_root. No usable root at all is fatal.
Path perch();
// The same root, or why there is none, for callers that can carry on without it.
base::Result<Path> find_perch();
// The root when ORV_HOME is not usable; fatal when there is none.
Path default_data_root();

Path identity_dir();
Path owlery_dir();
Path epoch_path();
Path roster_path();
Path subnet_path();
Path peer_addrs_path();
Path attachment_path();

// How a session name places its directory below the owlery.
enum class SessionNameClass : std::uint8_t {
  Plain = 0,         // owlery/NAME
  NestedSuffix = 1,  // NAME ends in "-marrow": owlery/BASE/nested/NAME
  Worker = 2,        // first "-w" after the start, then digits only: owlery/BASE/nested/NAME
};

SessionNameClass classify_session_name(std::string_view name);
bool is_worker_name(std::string_view name);
// The base name of a nested class; none for plain.
std::optional<std::string> nested_base_name(std::string_view name, SessionNameClass cls);

// True for one path component: not empty, not "." or "..", no "/", "\\", ":" or NUL.
bool is_path_component(std::string_view name);

// The session's directory below owlery_dir. Names come from brains, so a name, parent name or
// derived base that is not one path component gets an invalid-input error, and no result can
// lie outside the owlery directory. Without any data root the result is find_perch's error.
base::Result<Path> session_dir(std::string_view name, std::optional<std::string_view> parent = std::nullopt);
base::Result<Path> session_dir_at(const Path& owlery, std::string_view name,
                                  std::optional<std::string_view> parent = std::nullopt);

}  // namespace orv::store
