#include "broker/net_use.hpp"

#include <utility>

#include "base/decimal.hpp"

namespace orv::broker {
namespace {

constexpr NetOpCommand COMMANDS[] = {NetOpCommand::Dial, NetOpCommand::StreamOpen, NetOpCommand::StreamSend};

bool is_lower_hex(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A decimal u64 exactly as std::to_string writes it.
std::optional<std::uint64_t> canonical_u64(std::string_view text) {
  auto value = base::parse_u64_decimal(text);
  if (!value || std::to_string(*value) != text) return std::nullopt;
  return value;
}

}  // namespace

std::string_view command_name(NetOpCommand command) {
  switch (command) {
    case NetOpCommand::Dial:
      return "net-dial";
    case NetOpCommand::StreamOpen:
      return "net-stream-open";
    case NetOpCommand::StreamSend:
      return "net-stream-send";
  }
  return "net-dial";
}

EffectKind kind_of(NetOpCommand command) {
  return command == NetOpCommand::Dial ? EffectKind::NetDial : EffectKind::NetSend;
}

NetOpUse dial_use(std::string remote_id_hex) { return {NetOpCommand::Dial, std::move(remote_id_hex)}; }
NetOpUse stream_open_use(std::uint64_t conn_id) {
  return {NetOpCommand::StreamOpen, std::to_string(conn_id)};
}
NetOpUse stream_send_use(std::uint64_t stream_id) {
  return {NetOpCommand::StreamSend, std::to_string(stream_id)};
}

std::string describe_use(const NetOpUse& use) {
  switch (use.command) {
    case NetOpCommand::Dial:
      return "net-dial to peer " + use.target;
    case NetOpCommand::StreamOpen:
      return "net-stream-open on connection " + use.target;
    case NetOpCommand::StreamSend:
      return "net-stream-send on stream " + use.target;
  }
  return use.target;
}

std::string use_words(const NetOpUse& use) {
  return std::string(command_name(use.command)) + " " + use.target;
}

std::optional<NetOpUse> use_from_words(std::string_view command, std::string_view target) {
  for (NetOpCommand known : COMMANDS) {
    if (command != command_name(known)) continue;
    const bool valid = known == NetOpCommand::Dial ? is_lower_hex(target) : canonical_u64(target).has_value();
    if (!valid) return std::nullopt;
    return NetOpUse{known, std::string(target)};
  }
  return std::nullopt;
}

void NetIds::note(const NetOpUse& use, std::optional<std::uint64_t> produced) {
  switch (use.command) {
    case NetOpCommand::Dial:
      if (produced) conns.insert(*produced);
      break;
    case NetOpCommand::StreamOpen:
      if (auto conn = canonical_u64(use.target)) conns.insert(*conn);
      if (produced) streams.insert(*produced);
      break;
    case NetOpCommand::StreamSend:
      if (auto stream = canonical_u64(use.target)) streams.insert(*stream);
      break;
  }
}

}  // namespace orv::broker
