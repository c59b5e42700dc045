/*
 * Turns a network operation into the two words a journal line carries and back, and gathers the
 * ids such operations name. The builders and use_words make the text; use_from_words takes a pair
 * only if writing it again would give the same text, so uses can be compared as strings. NetIds
 * collects ids in no fixed order, repeats included, and its lists are sorted and unique only after
 * settle.
 */
#include "broker/net_use.hpp"

#include <algorithm>
#include <utility>

#include "base/decimal.hpp"

namespace orv::broker {
namespace {

// command_named searches this list alone, so a command added to the enum but not here would have a
// name that is never recognised.
constexpr NetOpCommand COMMANDS[] = {NetOpCommand::Dial, NetOpCommand::StreamOpen, NetOpCommand::StreamSend};

bool is_lower_hex(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::optional<std::uint64_t> canonical_u64(std::string_view text) {
  // Uses compare their targets as text, so "07" and "7" would count as two different streams; the
  // size test lets "0" itself through.
  if (text.starts_with('+') || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  return base::parse_u64_decimal(text);
}

std::optional<NetOpCommand> command_named(std::string_view name) {
  for (NetOpCommand known : COMMANDS)
    if (name == command_name(known)) return known;
  return std::nullopt;
}

bool is_use_target(NetOpCommand command, std::string_view target) {
  return command == NetOpCommand::Dial ? is_lower_hex(target) : canonical_u64(target).has_value();
}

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
  auto known = command_named(command);
  if (!known || !is_use_target(*known, target)) return std::nullopt;
  return NetOpUse{*known, std::string(target)};
}

namespace {

void settle_ids(std::vector<std::uint64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  // std::unique drops only neighbouring repeats, hence the sort first.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Appends an id; a full list first drops its repeats, so a journal naming one connection a
// million times holds it once, and it grows only when at least half of it is distinct ids.
void add_id(std::vector<std::uint64_t>& ids, std::uint64_t id) {
  if (ids.size() == ids.capacity() && ids.size() >= 64) {
    settle_ids(ids);
    // For a full list of 64: 40 distinct ids give 80 > 64, so room for 128 is reserved; 10 give
    // 20, and the freed places are reused.
    if (ids.size() * 2 > ids.capacity()) ids.reserve(ids.capacity() * 2);
  }
  ids.push_back(id);
}

}  // namespace

void NetIds::note(const NetOpUse& use, std::optional<std::uint64_t> produced) {
  // A dial's target is a peer's hex id, not a number, so it is not parsed; a stream target that is
  // not canonical gives none, and its id is skipped.
  note(use.command, use.command == NetOpCommand::Dial ? std::nullopt : canonical_u64(use.target), produced);
}

void NetIds::note(NetOpCommand command, std::optional<std::uint64_t> target,
                  std::optional<std::uint64_t> produced) {
  switch (command) {
    case NetOpCommand::Dial:
      if (produced) add_id(conns, *produced);
      break;
    case NetOpCommand::StreamOpen:
      if (target) add_id(conns, *target);
      if (produced) add_id(streams, *produced);
      break;
    case NetOpCommand::StreamSend:
      // A send yields no new id, so `produced` is ignored here.
      if (target) add_id(streams, *target);
      break;
  }
}

void NetIds::settle() {
  settle_ids(conns);
  settle_ids(streams);
}

}  // namespace orv::broker
