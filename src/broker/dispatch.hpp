#pragma once
// The broker's table of command kinds: which handler answers each kind and what the connection
// loop records when it succeeds.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "broker/broker_handler.hpp"

namespace orv::daemon {

// What a connection has subscribed to, undone by its clean-up.
struct ConnSubscriptions {
  std::vector<std::uint64_t> attached_sessions;   // every spawned or subscribed session, repeats kept
  std::vector<std::uint64_t> subscribed_streams;  // every subscribed stream, repeats kept
  bool presence_subscribed = false;
};

enum class OnSuccess : std::uint8_t { nothing, attach_session, record_stream, note_presence };

using CommandHandler = HandlerResult (*)(Broker& broker, const Envelope& command, const ConnWriterHandle& writer);

struct CommandRow {
  std::string_view kind;
  CommandHandler handler;
  OnSuccess on_success;
};

// The rows in the order the loop tests them; kinds compare byte for byte.
std::span<const CommandRow> command_table();

// Finds the row of `kind`, or nullptr for a kind the broker does not know.
const CommandRow* find_command(std::string_view kind);

// Runs one command: the handler's failure goes back as an "error" event, an unknown kind as
// "unknown command kind {}", and a success updates `subs` as its row says. The kind is clipped
// to 256 characters and "…", a handler's text to 4096, so every command gets its answer.
void dispatch_command(Broker& broker, const Envelope& command, const ConnWriterHandle& writer,
                      ConnSubscriptions& subs);

}  // namespace orv::daemon
