/*
 * Turns the words of an orv command line into a CliCommand, without reaching a broker or a store.
 * parse_cli takes a leading --socket, then the verb, then sorts the rest into operands and
 * --op-id, and only after that checks them against the verb. The subnet commands are matched by
 * hand, the brain commands through a table of operand counts. Peer addresses in any of their three
 * spellings come out of parse_address_word as address JSON.
 */
#include "app/cli_options.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "net/endpoint.hpp"
#include "quic/types.hpp"

namespace orv::app {

const char* const CLI_USAGE =
    "usage: orv subnet create NAME\n"
    "       orv subnet code NAME\n"
    "       orv --socket NAME status\n"
    "       orv --socket NAME pair-join SUBNET CODE [ADDR]\n"
    "       orv --socket NAME dial ID-OR-ADDR [--op-id N]\n"
    "       orv --socket NAME streams\n"
    "       orv --socket NAME send ID-OR-ADDR        (standard input to a new stream)\n"
    "       orv --socket NAME receive [STREAM_ID]    (a peer's stream to standard output)\n"
    "ADDR: a 64-hex id alone, ID@IP:PORT[,IP:PORT...] ([v6]:port for IPv6), or the address's JSON\n";

namespace {

using Verb = CliCommand::Verb;

// Upper-case hex is refused.
bool is_id_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

base::Error bad_address(const std::string& word, std::string_view why) {
  return base::invalid_input("bad address '" + word + "': " + std::string(why));
}

base::Result<base::Json> socket_list(const std::string& word, std::string_view list) {
  base::Json addrs = base::Json::array();
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view one = list.substr(0, comma);
    if (!quic::parse_ip_addr(one)) return bad_address(word, "'" + std::string(one) + "' is not IP:PORT");
    addrs.push_back(base::Json{{"Ip", std::string(one)}});
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
    // Without this check the loop would end quietly on a trailing comma.
    if (list.empty()) return bad_address(word, "a comma with no address after it");
  }
  return addrs;
}

// The whole text must be digits: a sign, "12x" or a value past 64 bits gives nothing. Leading
// zeros are accepted, so "007" is 7.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

struct VerbRow {
  std::string_view word;
  Verb verb;
  std::size_t min_operands;
  std::size_t max_operands;
};

// The counts are inclusive. A verb added here also needs a case in run_command, or it connects to
// the broker and then ends with the usage text and status 2.
constexpr VerbRow BRAIN_VERBS[] = {
    {"status", Verb::Status, 0, 0},   {"pair-join", Verb::PairJoin, 2, 3}, {"dial", Verb::Dial, 1, 1},
    {"streams", Verb::Streams, 0, 0}, {"send", Verb::Send, 1, 1},          {"receive", Verb::Receive, 0, 1},
};

}  // namespace

base::Result<base::Json> parse_address_word(const std::string& word) {
  if (!word.empty() && word.front() == '{') {
    auto addr = net::peer_address_from_json_text(word);
    if (!addr.ok()) return bad_address(word, addr.error().message);
    return net::peer_address_to_json(*addr);
  }
  const std::size_t at = word.find('@');
  // With no '@', `at` is npos and substr takes the whole word, so a bare id passes through the
  // same check and keeps an empty address list.
  const std::string_view id = std::string_view(word).substr(0, at);
  if (!is_id_hex(id)) return bad_address(word, "an id is 64 lowercase hex characters");
  base::Json addrs = base::Json::array();
  if (at != std::string::npos) {
    ORV_TRY_ASSIGN(addrs, socket_list(word, std::string_view(word).substr(at + 1)));
    if (addrs.empty()) return bad_address(word, "no address after '@'");
  }
  return base::Json{{"id", std::string(id)}, {"addrs", std::move(addrs)}};
}

base::Result<CliCommand> parse_cli(const std::vector<std::string>& args) {
  CliCommand command;
  std::size_t i = 0;
  // Only the first word can be --socket. In "orv status --socket x" it becomes an operand, and the
  // command is refused for lacking a socket before it.
  if (i < args.size() && args[i] == "--socket") {
    if (i + 1 >= args.size() || args[i + 1].empty()) return base::invalid_input("--socket needs a name");
    command.socket = args[i + 1];
    i += 2;
  }
  if (i >= args.size() || args[i] == "--help" || args[i] == "-h" || args[i] == "help") {
    // No command at all is an error, while a help word returns the command as it stands, since
    // Help is the default verb.
    if (i >= args.size()) return base::invalid_input("no command given");
    return command;
  }
  const std::string& verb = args[i++];
  std::vector<std::string> operands;
  for (; i < args.size(); ++i) {
    // Accepted anywhere after the verb, and the last one given counts. Verbs other than dial
    // refuse it further down, once the verb is known.
    if (args[i] == "--op-id") {
      if (i + 1 >= args.size()) return base::invalid_input("--op-id needs a number");
      command.op_id = parse_u64(args[++i]);
      if (!command.op_id) return base::invalid_input("--op-id needs a number, not '" + args[i] + "'");
    } else {
      operands.push_back(args[i]);
    }
  }
  if (verb == "subnet") {
    if (command.socket) return base::invalid_input("the subnet commands take no --socket");
    if (command.op_id) return base::invalid_input("--op-id belongs to dial");
    if (operands.size() != 2) return base::invalid_input("usage: orv subnet create|code NAME");
    if (operands[0] == "create") {
      command.verb = Verb::SubnetCreate;
    } else if (operands[0] == "code") {
      command.verb = Verb::SubnetCode;
    } else {
      return base::invalid_input("unknown subnet command '" + operands[0] + "'");
    }
    command.subnet = operands[1];
    return command;
  }
  const auto row = std::find_if(std::begin(BRAIN_VERBS), std::end(BRAIN_VERBS),
                                [&](const VerbRow& r) { return r.word == verb; });
  // Tested before the socket, so a mistyped verb is reported as unknown and not as lacking
  // --socket.
  if (row == std::end(BRAIN_VERBS)) return base::invalid_input("unknown command '" + verb + "'");
  if (!command.socket) return base::invalid_input(verb + " needs --socket NAME before it");
  // The branches below index `operands` relying on this check: pair-join has at least two here,
  // dial and send exactly one.
  if (operands.size() < row->min_operands || operands.size() > row->max_operands)
    return base::invalid_input("wrong number of arguments for " + verb);
  if (command.op_id && row->verb != Verb::Dial) return base::invalid_input("--op-id belongs to dial");
  command.verb = row->verb;
  if (row->verb == Verb::PairJoin) {
    command.subnet = operands[0];
    command.code = operands[1];
    if (operands.size() == 3) {
      ORV_TRY_ASSIGN(base::Json addr, parse_address_word(operands[2]));
      command.addr = std::move(addr);
    }
  } else if (row->verb == Verb::Dial || row->verb == Verb::Send) {
    ORV_TRY_ASSIGN(base::Json addr, parse_address_word(operands[0]));
    command.addr = std::move(addr);
  } else if (row->verb == Verb::Receive && !operands.empty()) {
    // Without an operand stream_id stays empty, which makes "receive" pick a stream itself.
    command.stream_id = parse_u64(operands[0]);
    if (!command.stream_id) return base::invalid_input("a stream id is a number, not '" + operands[0] + "'");
  }
  return command;
}

}  // namespace orv::app
