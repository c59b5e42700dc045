#pragma once
// Whether a process has ended, as a test sees it from /proc: once its entry cannot be read (it
// was reaped, also between the open and the read of its entry, which then fails with ESRCH) or
// shows it a zombie waiting for its parent.
//
//   EXPECT_TRUE(testsupport::eventually([&] { return testsupport::process_ended(pid); }));

#include <cstdint>
#include <string>

#include "platform/fs.hpp"

namespace orv::testsupport {

inline bool process_ended(std::int64_t pid) {
  const auto text = platform::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text.ok() || text->empty()) return true;
  // The state follows the command name, which is in parentheses and may hold any byte.
  const auto close = text->rfind(')');
  return close == std::string::npos || close + 2 >= text->size() || (*text)[close + 2] == 'Z';
}

}  // namespace orv::testsupport
