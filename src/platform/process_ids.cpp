/*
 * Thin wrappers over getuid, getpid and kill with signal 0, which checks for a process without
 * signalling it.
 */
#include "platform/process_ids.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace orv::platform {

std::uint32_t current_user_id() { return ::getuid(); }
std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool process_gone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace orv::platform
