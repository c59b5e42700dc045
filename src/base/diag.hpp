#pragma once
// Operational diagnostics: one whole line per call on standard error, never to a peer.

#include <string>
#include <string_view>

namespace orv::base {

// Writes `line` and a newline to standard error in one write, under one process-wide lock,
// so lines from different threads never interleave. The line's text passes through
// escape_diag_text first: what it quotes (peer text, a child's output, file names) can
// neither end the line early nor send escape sequences to the operator's terminal.
void diag_line(std::string_view line);

// The text with every control character written as an escape: "\n", "\r", "\t", and
// "\xHH" for the other C0 bytes, DEL and bytes that are not UTF-8; the C1 controls (U+0080 to
// U+009F, which some terminals obey) as "\u{HH}". Everything else, backslashes included, is
// kept as it is.
std::string escape_diag_text(std::string_view text);

// Prints the message as a diagnostic line, then aborts: for states the system treats as
// unrecoverable (a poisoned lock, a thread that cannot be started).
[[noreturn]] void fatal(std::string_view message);

}  // namespace orv::base
