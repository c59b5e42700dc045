/*
 * Names the effect kinds and tells which are durable. Replay matches a line's kind against these
 * same strings, so renaming one makes existing lines unreadable.
 */
#include "broker/effect_kind.hpp"

namespace orv::broker {

std::string_view as_str(EffectKind kind) {
  switch (kind) {
    case EffectKind::Pty:
      return "pty";
    case EffectKind::Spool:
      return "spool";
    case EffectKind::Registry:
      return "registry";
    case EffectKind::NetDial:
      return "net-dial";
    case EffectKind::NetSend:
      return "net-send";
  }
  // Reached only by a value outside the enumerators.
  return "pty";
}

bool is_durable(EffectKind kind) { return kind != EffectKind::Pty; }

}  // namespace orv::broker
