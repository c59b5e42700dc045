#pragma once
// A file's whole content as text for a test's expectations; "<missing>" when it cannot be read,
// so a missing file never passes for an empty one.

#include <filesystem>
#include <string>

#include "platform/fs.hpp"

namespace orv::testsupport {

inline std::string file_text(const std::filesystem::path& path) {
  return platform::read_file(path).value_or("<missing>");
}

}  // namespace orv::testsupport
