#pragma once
// The kinds of effect the effects journal runs, and the names its file gives them.

#include <cstdint>
#include <string_view>

namespace orv::broker {

// Tags 0 to 4, in this order; the names are what the file carries.
enum class EffectKind : std::uint8_t { Pty, Spool, Registry, NetDial, NetSend };

// "pty", "spool", "registry", "net-dial", "net-send".
std::string_view as_str(EffectKind kind);
// Every kind but pty is written to the journal file.
bool is_durable(EffectKind kind);

}  // namespace orv::broker
