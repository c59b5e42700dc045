#pragma once
// Text that came from a peer (labels, machine ids, subnet names) on its way to a diagnostic
// line: control characters are escaped so a peer can neither break a line nor colour or
// rewrite the operator's terminal.

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::net::mesh {

// Printable text passes unchanged; "\n", "\r", "\t" and "\\" become two-character escapes,
// other C0/C1 controls and DEL become "\u{..}", bytes that are not UTF-8 become "\x{..}".
std::string escape_peer_text(std::string_view text);

// The first `count` characters (code points, not bytes) of the text; a shorter text whole.
std::string_view first_chars(std::string_view text, std::size_t count);

}  // namespace orv::net::mesh
