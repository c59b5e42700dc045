/*
 * Hands stat and link failures back as values; the mask drops the file type, so a regular file's
 * st_mode 0100600 comes back as 0600.
 */
#include "platform/file_mode.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orv::platform {

base::Result<unsigned> file_mode_bits(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::errno_error(errno);
  return static_cast<unsigned>(st.st_mode & 07777);
}

int link_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace orv::platform
