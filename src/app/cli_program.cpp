#include "app/cli_program.hpp"

#include <chrono>
#include <utility>

#include "app/subnet_commands.hpp"
#include "ipc/brain.hpp"
#include "net/pairing/ntp.hpp"
#include "proto/random.hpp"
#include "store/perch.hpp"

namespace orv::app {
namespace {

using Verb = CliCommand::Verb;

// A pairing ceremony may take a minute; every other reply comes within the broker's
// operation bound.
constexpr std::chrono::seconds PAIR_JOIN_REPLY_WAIT{90};
constexpr std::chrono::seconds REPLY_WAIT{30};

CliOutcome failed(const base::Error& error) { return CliOutcome{1, "", error.message + "\n"}; }

CliOutcome printed(const base::Json& value) {
  auto text = base::dump_json(value);
  if (!text.ok()) return failed(text.error());
  return CliOutcome{0, *text + "\n", ""};
}

base::Result<ipc::BrainClient> connect_brain(const CliCommand& command, std::chrono::seconds wait) {
  auto brain = ipc::BrainClient::connect(*command.socket, 1);
  if (!brain.ok()) {
    return base::make_error(brain.error().kind, "cannot reach the broker on socket '" + *command.socket +
                                                    "': " + brain.error().message);
  }
  ORV_TRY(brain->set_read_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(wait)));
  return brain;
}

CliOutcome subnet_create(const CliCommand& command) {
  auto root = store::find_perch();
  if (!root.ok()) return failed(root.error());
  store::SubnetSeed seed{};
  proto::fill_random(seed);
  base::Status created = create_subnet_at(store::subnet_path(), command.subnet, seed);
  if (!created.ok()) return failed(created.error());
  return CliOutcome{0, "created subnet '" + command.subnet + "'\n", ""};
}

CliOutcome subnet_code(const CliCommand& command) {
  auto root = store::find_perch();
  if (!root.ok()) return failed(root.error());
  // The clock the broker's pairing reads: the system's, corrected by the SNTP server that
  // ORV_NTP_SERVER names (none with "off").
  const std::int64_t offset = net::pairing::query_ntp_offset().value_or(0);
  const std::uint64_t now = net::pairing::system_unix_secs() + static_cast<std::uint64_t>(offset);
  auto code = subnet_code_at(store::subnet_path(), command.subnet, now);
  if (!code.ok()) return failed(code.error());
  return CliOutcome{0, code->code + "\n" + std::to_string(code->valid_secs) + "\n", ""};
}

CliOutcome status(ipc::BrainClient& brain) {
  auto reply = brain.net_status();
  if (!reply.ok()) return failed(reply.error());
  return printed(base::write_json(*reply));
}

CliOutcome streams(ipc::BrainClient& brain) {
  auto reply = brain.net_streams();
  if (!reply.ok()) return failed(reply.error());
  return printed(base::write_json(ipc::NetStreamsReply{std::move(*reply)}));
}

CliOutcome dial(ipc::BrainClient& brain, const CliCommand& command) {
  auto reply = brain.net_dial(*command.addr, command.op_id);
  if (!reply.ok()) return failed(reply.error());
  return printed(base::write_json(*reply));
}

CliOutcome pair_join(ipc::BrainClient& brain, const CliCommand& command) {
  ipc::PairJoinReq req;
  req.subnet = command.subnet;
  req.code = command.code;
  req.responder_addr = command.addr;
  base::Status sent = brain.send_request("pair-join", base::write_json(req));
  if (!sent.ok()) return failed(sent.error());
  for (;;) {
    auto event = brain.next_event();
    if (!event.ok()) return failed(event.error());
    if (const auto* error = event->get<base::Error>()) return failed(*error);
    if (const auto* reply = event->get<ipc::PairJoinReply>()) {
      if (!reply->ok) return CliOutcome{1, "", reply->detail + "\n"};
      return CliOutcome{0, reply->detail + "\n", ""};
    }
  }
}

}  // namespace

CliOutcome run_command(const CliCommand& command) {
  switch (command.verb) {
    case Verb::Help:
      return CliOutcome{0, CLI_USAGE, ""};
    case Verb::SubnetCreate:
      return subnet_create(command);
    case Verb::SubnetCode:
      return subnet_code(command);
    default:
      break;
  }
  auto brain = connect_brain(command, command.verb == Verb::PairJoin ? PAIR_JOIN_REPLY_WAIT : REPLY_WAIT);
  if (!brain.ok()) return failed(brain.error());
  switch (command.verb) {
    case Verb::Status:
      return status(*brain);
    case Verb::Streams:
      return streams(*brain);
    case Verb::Dial:
      return dial(*brain, command);
    case Verb::PairJoin:
      return pair_join(*brain, command);
    default:
      return CliOutcome{2, "", CLI_USAGE};
  }
}

CliOutcome run_cli(const std::vector<std::string>& args) {
  auto command = parse_cli(args);
  if (!command.ok()) return CliOutcome{2, "", "orv: " + command.error().message + "\n" + CLI_USAGE};
  return run_command(*command);
}

}  // namespace orv::app
