/*
 * Turns envelopes into typed BrainEvent values, choosing the record type by the envelope's kind
 * string. The feeds "output", "net-stream-data" and "net-presence-event" pass a cursor first: a
 * lower seq is dropped and the loop reads on, a higher one fails, and the expected one moves the
 * cursor to seq + 1. The cursors are members of the client, so they carry over from one call to
 * the next. The feeds differ in where a cursor starts.
 */
#include <string>
#include <utility>

#include "base/base64.hpp"
#include "ipc/brain.hpp"

namespace orv::daemon {
namespace {

base::Error invalid_data(std::string message) { return base::invalid_data(std::move(message)); }

// Whatever made the payload unreadable, the caller gets an invalid-data error that keeps only the
// original message.
template <class T>
base::Result<T> decode(const Envelope& envelope) {
  auto record = base::read_json<T>(envelope.payload);
  if (!record.ok()) return invalid_data(record.error().message);
  return std::move(record).value();
}

base::Result<base::Bytes> decode_data(const std::string& text) {
  auto bytes = base::b64_decode(text);
  if (!bytes.ok()) return invalid_data(bytes.error().message);
  return std::move(bytes).value();
}

// Wraps a decoded record as its event.
template <class T>
base::Result<BrainEvent> as_event(const Envelope& envelope) {
  ORV_TRY_ASSIGN(auto record, decode<T>(envelope));
  return BrainEvent{std::move(record)};
}

}  // namespace

base::Result<BrainEvent> BrainClient::next_event_until(Deadline deadline) {
  for (;;) {
    // The deadline is a point in time handed on unchanged, so skipping duplicates does not extend
    // it. A failed read ends the call.
    ORV_TRY_ASSIGN(auto envelope, read_envelope(deadline));
    const std::string& kind = envelope.kind;

    if (kind == "output") {
      ORV_TRY_ASSIGN(auto event, decode<OutputEvent>(envelope));
      // Each session numbers its output from 0, so a session not seen yet expects 0: a brain
      // that spawns several sessions on one connection gets the first chunk of each.
      std::uint64_t& cursor = output_cursors_[event.session_id];
      if (event.seq < cursor) continue;
      // With the cursor at 5, seq 4 was skipped above, while seq 6 fails here and leaves the
      // cursor at 5.
      if (event.seq > cursor)
        return invalid_data("output gap: got seq " + std::to_string(event.seq) + " want " +
                            std::to_string(cursor));
      // Moved before the base64 text is decoded, so a chunk whose data does not decode still
      // counts as received.
      cursor = event.seq + 1;
      ORV_TRY_ASSIGN(auto data, decode_data(event.data_b64));
      return BrainEvent{BrainEvent::Output{event.session_id, event.seq, std::move(data)}};
    }
    if (kind == "net-stream-data") {
      ORV_TRY_ASSIGN(auto event, decode<NetStreamData>(envelope));
      // try_emplace leaves an existing cursor alone, so only a stream without one starts at the
      // seq of its first event. With a cursor of 5 already set, seq 3 is a duplicate and seq 8 a
      // gap.
      auto [it, fresh] = stream_cursors_.try_emplace(event.stream_id, event.seq);
      (void)fresh;
      if (event.seq < it->second) continue;
      if (event.seq > it->second)
        return invalid_data("stream " + std::to_string(event.stream_id) + " gap: got seq " +
                            std::to_string(event.seq) + " want " + std::to_string(it->second));
      it->second = event.seq + 1;
      ORV_TRY_ASSIGN(auto data, decode_data(event.data_b64));
      return BrainEvent{BrainEvent::StreamData{event.stream_id, event.seq, std::move(data)}};
    }
    if (kind == "net-presence-event") {
      ORV_TRY_ASSIGN(auto event, decode<NetPresenceEvent>(envelope));
      // The first presence event sets the starting point, whatever its seq, and so is never a
      // duplicate or a gap.
      if (!presence_cursor_) presence_cursor_ = event.seq;
      if (event.seq < *presence_cursor_) continue;
      if (event.seq > *presence_cursor_)
        return invalid_data("presence gap: got seq " + std::to_string(event.seq) + " want " +
                            std::to_string(*presence_cursor_));
      presence_cursor_ = event.seq + 1;
      return BrainEvent{std::move(event)};
    }
    if (kind == "spawned") return as_event<Spawned>(envelope);
    if (kind == "exit") return as_event<ExitEvent>(envelope);
    if (kind == "subscribed") return as_event<SubscribedReply>(envelope);
    if (kind == "size") return as_event<SizeEvent>(envelope);
    if (kind == "displaced") return as_event<DisplacedEvent>(envelope);
    if (kind == "viewer_evicted") return as_event<ViewerEvictedEvent>(envelope);
    if (kind == "applied") return as_event<AppliedEvent>(envelope);
    if (kind == "net-status-reply") return as_event<NetStatusReply>(envelope);
    if (kind == "net-dialed") return as_event<NetDialed>(envelope);
    if (kind == "net-stream-opened") return as_event<NetStreamOpened>(envelope);
    if (kind == "net-sent") return as_event<NetSent>(envelope);
    if (kind == "net-streams-reply") {
      ORV_TRY_ASSIGN(auto reply, decode<NetStreamsReply>(envelope));
      return BrainEvent{BrainEvent::NetStreams{std::move(reply.streams)}};
    }
    if (kind == "sessions-reply") {
      ORV_TRY_ASSIGN(auto reply, decode<SessionsReply>(envelope));
      return BrainEvent{BrainEvent::Sessions{std::move(reply.sessions)}};
    }
    if (kind == "pair-joined") return as_event<PairJoinReply>(envelope);
    if (kind == "net-stream-eof") return as_event<NetStreamEof>(envelope);
    if (kind == "error") {
      ORV_TRY_ASSIGN(auto event, decode<ErrorEvent>(envelope));
      // Wrapped in a BrainEvent, so the call succeeds and the caller finds the error inside the
      // event; a bare base::Error would fail the call as a gap does.
      return BrainEvent{base::other_error(std::move(event.message))};
    }
    // An unknown kind is not a failure. The move comes last because `kind` refers into the
    // envelope.
    return BrainEvent{BrainEvent::Other{std::move(envelope)}};
  }
}

}  // namespace orv::daemon
