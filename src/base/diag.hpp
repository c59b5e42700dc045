#pragma once
// Operational diagnostics: one whole line per call on standard error, never to a peer.

#include <string_view>

namespace orv::base {

// Writes `line` and a newline to standard error in one write, under one process-wide lock,
// so lines from different threads never interleave.
void diag_line(std::string_view line);

// Prints the message as a diagnostic line, then aborts: for states the system treats as
// unrecoverable (a poisoned lock, a thread that cannot be started).
[[noreturn]] void fatal(std::string_view message);

}  // namespace orv::base
