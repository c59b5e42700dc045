#pragma once
// What this process holds of the system right now, as the kernel lists it: its open descriptors
// and its resident memory. Tests measure a component before and after a load and bound the
// difference.
//
//   const std::size_t before = testsupport::open_descriptors();
//   ... connect and drop clients ...
//   EXPECT_TRUE(testsupport::eventually([&] { return testsupport::open_descriptors() <= before + 8; }));

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace orv::testsupport {

// The entries of /proc/self/fd (the listing's own descriptor included); 0 when unreadable.
inline std::size_t open_descriptors() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

// VmRSS of /proc/self/status in bytes; 0 when unreadable.
inline std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

}  // namespace orv::testsupport
