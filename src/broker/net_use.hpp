#pragma once
// Which network command used an op_id, and on what: the use a broker holds an op_id for, the
// text of a refusal that names it, and the words the effects journal writes for it.
//
// A use is the command and its target: a dial's remote id (64 lowercase hexadecimal
// characters), an open's connection id, a send's stream id. In the journal a network record
// carries the use after its kind, and a DONE line also the id the effect produced (a dial's
// connection, an open's stream):
//
//   PENDING 0 7 net-send net-stream-open 1      DONE 0 7 net-stream-open 1 2
//   PENDING 0 9 net-send net-stream-send 2      DONE 0 9 net-stream-send 2
//   PENDING 0 5 net-dial net-dial 3b6a…         DONE 0 5 net-dial 3b6a… 1

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/effect_kind.hpp"

namespace orv::broker {

enum class NetOpCommand : std::uint8_t { Dial, StreamOpen, StreamSend };

// "net-dial", "net-stream-open", "net-stream-send": the commands' names, in refusals and in the
// journal.
std::string_view command_name(NetOpCommand command);
// The journal kind a command's effect runs under: net-dial for a dial, net-send for both stream
// commands.
EffectKind kind_of(NetOpCommand command);

// One use of an op_id: the command and its target, as text.
struct NetOpUse {
  NetOpCommand command = NetOpCommand::Dial;
  std::string target;

  friend bool operator==(const NetOpUse&, const NetOpUse&) = default;
};

NetOpUse dial_use(std::string remote_id_hex);
NetOpUse stream_open_use(std::uint64_t conn_id);
NetOpUse stream_send_use(std::uint64_t stream_id);

// "net-stream-open on connection 1", "net-stream-send on stream 2", "net-dial to peer {hex}".
std::string describe_use(const NetOpUse& use);

// The use's words in a journal line: "{command} {target}".
std::string use_words(const NetOpUse& use);
// A decimal number exactly as std::to_string writes it: no sign, no leading zero.
std::optional<std::uint64_t> canonical_u64(std::string_view text);
// The command of this name ("net-dial", ...), or none.
std::optional<NetOpCommand> command_named(std::string_view name);
// Whether the text is a target use_words writes for the command: lowercase hexadecimal for a
// dial, a canonical number for the stream commands.
bool is_use_target(NetOpCommand command, std::string_view target);

// The use those two words name, or nothing when they are not exactly what use_words writes
// (an unknown command, a target with a sign, a leading zero or an upper-case digit).
std::optional<NetOpUse> use_from_words(std::string_view command, std::string_view target);

// The connection and stream ids that journal lines name: each list in increasing order
// without repeats once settled. Lists rather than hash sets: a journal of millions of
// operations names millions of stream ids.
struct NetIds {
  std::vector<std::uint64_t> conns;
  std::vector<std::uint64_t> streams;

  // Notes the ids of a use (an open's connection, a send's stream) and of what it produced.
  void note(const NetOpUse& use, std::optional<std::uint64_t> produced);
  // The same, the use's target given as its number (none when it is not one).
  void note(NetOpCommand command, std::optional<std::uint64_t> target, std::optional<std::uint64_t> produced);
  // Sorts both lists and drops repeats.
  void settle();
};

}  // namespace orv::broker
