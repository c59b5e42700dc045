#pragma once
// The command line of `orv`:
//
//   orv subnet create NAME
//   orv subnet code NAME
//   orv --socket NAME status
//   orv --socket NAME pair-join SUBNET CODE [ADDR]
//   orv --socket NAME dial ID-OR-ADDR [--op-id N]
//   orv --socket NAME streams
//   orv --socket NAME send ID-OR-ADDR      (standard input to a new stream to that peer)
//   orv --socket NAME receive [STREAM_ID]  (a stream from a peer to standard output: the oldest
//                                          one still open, else the next one opened)
//
// An address on the command line is a peer's 64-hex id alone (found on the local network),
// ID@IP:PORT with one or more comma-separated socket addresses ("[v6]:port" for IPv6), or the
// address's JSON as "status" prints it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace orv::app {

struct CliCommand {
  enum class Verb { Help, SubnetCreate, SubnetCode, Status, PairJoin, Dial, Streams, Send, Receive };
  Verb verb = Verb::Help;
  std::optional<std::string> socket;       // the broker's socket, for the brain commands
  std::string subnet;                      // subnet create/code, pair-join
  std::string code;                        // pair-join
  std::optional<base::Json> addr;          // dial (required), pair-join (optional)
  std::optional<std::uint64_t> op_id;      // dial
  std::optional<std::uint64_t> stream_id;  // receive
};

extern const char* const CLI_USAGE;

// The address JSON of an address word (see above); invalid input naming the word otherwise.
base::Result<base::Json> parse_address_word(const std::string& word);

// The command of `args` (the words after the program's name). A brain command without
// --socket, or a subnet command with one, is refused.
base::Result<CliCommand> parse_cli(const std::vector<std::string>& args);

}  // namespace orv::app
