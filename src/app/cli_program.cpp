/*
 * Runs orv commands and turns each result into a CliOutcome. The subnet commands work on the local
 * stores alone; the others open one connection to the broker, with a read timeout chosen by the
 * verb, and do all their requests and event reading over it. "send" and "receive" move their bytes
 * through CliIo piece by piece, so a later failure does not take back what has already gone out.
 * Errors travel as values until `failed` makes them status 1; status 2 is for a wrong command
 * line.
 */
#include "app/cli_program.hpp"

#include <chrono>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

// If the value cannot be dumped the command counts as failed, even though the broker has already
// answered.
CliOutcome printed(const base::Json& value) {
  auto text = base::dump_json(value);
  if (!text.ok()) return failed(text.error());
  return CliOutcome{0, *text + "\n", ""};
}

// command.socket must be set; parse_cli sees to that for the brain commands. The timeout is set
// before any request, so it covers the first reply too.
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
  // The offset can be negative. The cast wraps it and the unsigned sum wraps back, so 1000 with an
  // offset of -3 gives 997.
  const std::uint64_t now = net::pairing::system_unix_secs() + static_cast<std::uint64_t>(offset);
  auto code = subnet_code_at(store::subnet_path(), command.subnet, now);
  if (!code.ok()) return failed(code.error());
  // Two lines: the code, then the seconds it is valid for.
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
  // Without --op-id the id is passed on empty; unlike "send", dial makes none up.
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
  // The reply arrives as one event among others, so other kinds are passed over until a reply, an
  // error or a failed read ends the loop.
  for (;;) {
    auto event = brain.next_event();
    if (!event.ok()) return failed(event.error());
    if (const auto* error = event->get<base::Error>()) return failed(*error);
    if (const auto* reply = event->get<ipc::PairJoinReply>()) {
      // A reply can itself report a failure; its detail then goes to standard error with status 1.
      if (!reply->ok) return CliOutcome{1, "", reply->detail + "\n"};
      return CliOutcome{0, reply->detail + "\n", ""};
    }
  }
}

// Op ids make every step of a send report its outcome; random ones never meet an id of an
// earlier run in the broker's journal (which would answer from the journal and send nothing).
std::uint64_t fresh_op_id() {
  std::uint64_t id = 0;
  proto::fill_random(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&id), sizeof id));
  // Setting the lowest bit keeps the id from ever being 0: a random 6 becomes 7.
  return id | 1;
}

constexpr std::size_t SEND_CHUNK_BYTES = 64 * 1024;

// Dials, opens a stream on that connection, then sends chunk by chunk. Each step has its own fresh
// op id, because a repeated one would be answered from the journal.
CliOutcome send_input(ipc::BrainClient& brain, const CliCommand& command, const CliIo& io) {
  auto dialed = brain.net_dial(*command.addr, fresh_op_id());
  if (!dialed.ok()) return failed(dialed.error());
  auto opened = brain.net_stream_open(dialed->conn_id, fresh_op_id());
  if (!opened.ok()) return failed(opened.error());
  std::uint64_t total = 0;
  std::vector<std::uint8_t> buffer(SEND_CHUNK_BYTES);
  for (;;) {
    std::size_t n = 0;
    if (io.read_input) {
      auto read = io.read_input(buffer);
      if (!read.ok()) return failed(read.error());
      n = *read;
    }
    // The end of input is sent as an empty chunk with the finish flag. Empty or unset input
    // therefore still opens and finishes a stream, and reports 0 bytes. A short read is not the
    // end; it goes out as a smaller chunk.
    const bool finish = n == 0;
    auto sent =
        brain.net_stream_send(opened->stream_id, base::ByteView(buffer.data(), n), fresh_op_id(), finish);
    if (!sent.ok()) return failed(sent.error());
    total += n;
    if (finish) break;
  }
  return CliOutcome{0,
                    "sent " + std::to_string(total) + " bytes on stream " +
                        std::to_string(opened->stream_id) + " to " + dialed->remote_id_hex + "\n",
                    ""};
}

// How long "receive" waits for a peer's stream to appear, and how often it looks.
constexpr std::chrono::seconds RECEIVE_WAIT{300};
constexpr std::chrono::milliseconds RECEIVE_POLL{100};

// The stream to print: the oldest one a peer opened that has not ended yet, else the first
// that a peer opens from now on. A stream that had already ended when "receive" began was for
// an earlier reader: it is listed by "streams" and read by its id.
base::Result<std::uint64_t> incoming_stream(ipc::BrainClient& brain) {
  const auto deadline = std::chrono::steady_clock::now() + RECEIVE_WAIT;
  std::set<std::uint64_t> earlier;
  bool first_look = true;
  for (;;) {
    ORV_TRY_ASSIGN(auto streams, brain.net_streams());
    std::optional<std::uint64_t> pick;
    for (const auto& info : streams) {
      if (info.initiated_locally || earlier.count(info.stream_id) != 0) continue;
      // Applies to the first look only. A short stream can open and finish between two looks, and
      // must still be picked then. Say stream 4 has finished before the first look: it is skipped
      // and remembered. If stream 12 appears later, already finished, it is picked.
      if (first_look && info.finished) continue;
      // The lowest id stands for the oldest stream; the list's order is not relied on.
      if (!pick || info.stream_id < *pick) pick = info.stream_id;
    }
    if (pick) return *pick;
    // Reached only when nothing was picked, so no stream that should be printed is lost in
    // `earlier`.
    for (const auto& info : streams) earlier.insert(info.stream_id);
    first_look = false;
    // Checked after the look, so the streams are listed at least once.
    if (std::chrono::steady_clock::now() > deadline)
      return base::make_error(base::ErrorKind::TimedOut, "no stream from a peer within 300 s");
    std::this_thread::sleep_for(RECEIVE_POLL);
  }
}

CliOutcome receive_stream(ipc::BrainClient& brain, const CliCommand& command, const CliIo& io) {
  std::uint64_t stream_id = 0;
  if (command.stream_id) {
    stream_id = *command.stream_id;
  } else {
    auto found = incoming_stream(brain);
    if (!found.ok()) return failed(found.error());
    stream_id = *found;
  }
  base::Status subscribed = brain.net_stream_subscribe(stream_id, 0);
  if (!subscribed.ok()) return failed(subscribed.error());
  CliOutcome outcome;
  for (;;) {
    auto event = brain.next_event();
    if (!event.ok()) return failed(event.error());
    // Bytes already passed to write_output stay written. Those gathered in `outcome` are dropped,
    // as `failed` builds a new one.
    if (const auto* error = event->get<base::Error>()) return failed(*error);
    if (const auto* data = event->get<ipc::BrainEvent::StreamData>()) {
      // Events of other streams are skipped here, and their ends below, so only the chosen stream
      // can finish the command.
      if (data->stream_id != stream_id) continue;
      const std::string_view bytes(reinterpret_cast<const char*>(data->data.data()), data->data.size());
      if (io.write_output) {
        io.write_output(bytes);
      } else {
        outcome.out.append(bytes);
      }
    } else if (const auto* eof = event->get<ipc::NetStreamEof>()) {
      if (eof->stream_id == stream_id) return outcome;
    }
  }
}

}  // namespace

CliOutcome run_command(const CliCommand& command, const CliIo& io) {
  // These verbs are settled first, so help and the subnet commands work with no broker running.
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
  // A receiver waits for its peer as long as the peer takes; every other reply comes within
  // its bound.
  const std::chrono::seconds wait = command.verb == Verb::PairJoin  ? PAIR_JOIN_REPLY_WAIT
                                    : command.verb == Verb::Receive ? RECEIVE_WAIT
                                                                    : REPLY_WAIT;
  auto brain = connect_brain(command, wait);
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
    case Verb::Send:
      return send_input(*brain, command, io);
    case Verb::Receive:
      return receive_stream(*brain, command, io);
    default:
      return CliOutcome{2, "", CLI_USAGE};
  }
}

CliOutcome run_cli(const std::vector<std::string>& args, const CliIo& io) {
  auto command = parse_cli(args);
  // The reason comes before the usage text, all on standard error, so standard output stays empty
  // for a script that reads it.
  if (!command.ok()) return CliOutcome{2, "", "orv: " + command.error().message + "\n" + CLI_USAGE};
  return run_command(*command, io);
}

}  // namespace orv::app
