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

// A field of /proc/self/status given in kB ("VmRSS:"), in bytes; 0 when unreadable.
inline std::size_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size())) * 1024;
  return 0;
}

// VmRSS of /proc/self/status in bytes; 0 when unreadable.
inline std::size_t resident_bytes() { return status_bytes("VmRSS:"); }

// VmHWM of /proc/self/status in bytes, the most resident memory since the start or the last
// reset_peak_resident(); 0 when unreadable.
inline std::size_t peak_resident_bytes() { return status_bytes("VmHWM:"); }

// Sets the peak to what is resident now (the kernel's clear_refs, 5); false when refused.
inline bool reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace orv::testsupport
