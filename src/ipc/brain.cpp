/*
 * Speaks the brain's side of the IPC connection: it sends requests and turns incoming frames into
 * typed events. Replies and unsolicited events share one stream, so a call that needs an answer
 * sends its request and then reads events until the matching one arrives. Output, stream data and
 * presence carry sequence numbers, and cursors held by the client drop duplicates and report gaps.
 * Frequent data chunks try a direct reader first and fall back to the general JSON decoder, with
 * both paths moving the same cursors.
 */
#include "ipc/brain.hpp"

#include <string>
#include <utility>

#include "base/base64.hpp"
#include "base/diag.hpp"
#include "ipc/codec.hpp"
#include "ipc/output_frame.hpp"
#include "ipc/stream_send_frame.hpp"
#include "ipc/transport.hpp"

namespace orv::ipc {

base::Result<BrainClient> BrainClient::connect(std::string_view socket_name, std::uint64_t word) {
  ORV_TRY_ASSIGN(auto stream, transport::connect(socket_name));
  // The hello goes out before the client exists, so no request can precede it. The server does not
  // answer it, and connect returns without reading.
  ORV_TRY(send_hello(stream, Role::Brain));
  return BrainClient(std::move(stream), word);
}

base::Status BrainClient::send_request(std::string_view kind, base::Json payload) {
  return write_frame(conn_, make_envelope(std::string(kind), std::move(payload)));
}

base::Result<Envelope> BrainClient::read_envelope(Deadline) { return frames_.next_envelope(conn_); }

BrainClient::Deadline BrainClient::reply_deadline() const {
  if (!reply_timeout_) return std::nullopt;
  return Clock::now() + *reply_timeout_;
}

// The value is the next sequence number expected, not the last one delivered: after event 5 it is
// 6. Empty means the stream was neither subscribed to nor seen.
std::optional<std::uint64_t> BrainClient::stream_cursor(std::uint64_t stream_id) const {
  auto it = stream_cursors_.find(stream_id);
  if (it == stream_cursors_.end()) return std::nullopt;
  return it->second;
}

base::Status BrainClient::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
  return conn_.set_receive_timeout(timeout);
}

// Reads events until pick returns a value. An event that pick declines is not kept for a later
// call, though its cursor has already moved.
template <class T, class Pick>
base::Result<T> BrainClient::wait_for(Deadline deadline, Pick&& pick) {
  for (;;) {
    ORV_TRY_ASSIGN(auto event, next_event_until(deadline));
    // An error event carries no link to a request here, so whichever arrives first ends the wait
    // as this call's failure.
    if (const auto* error = event.get<base::Error>()) return *error;
    if (std::optional<T> found = pick(event)) return std::move(*found);
  }
}

base::Result<NetStatusReply> BrainClient::net_status() {
  ORV_TRY(send_request("net-status", nullptr));
  // The request carries no id, so the first status reply to arrive is taken as the answer.
  return wait_for<NetStatusReply>(std::nullopt, [](const BrainEvent& e) -> std::optional<NetStatusReply> {
    if (const auto* reply = e.get<NetStatusReply>()) return *reply;
    return std::nullopt;
  });
}

base::Result<std::vector<NetStreamInfo>> BrainClient::net_streams() {
  ORV_TRY(send_request("net-streams", nullptr));
  return wait_for<std::vector<NetStreamInfo>>(
      std::nullopt, [](const BrainEvent& e) -> std::optional<std::vector<NetStreamInfo>> {
        if (const auto* reply = e.get<BrainEvent::NetStreams>()) return reply->streams;
        return std::nullopt;
      });
}

base::Result<NetDialed> BrainClient::net_dial(base::Json addr, std::optional<std::uint64_t> op_id) {
  ORV_TRY(send_request("net-dial", base::write_json(NetDialReq{std::move(addr), op_id})));
  return wait_for<NetDialed>(reply_deadline(), [](const BrainEvent& e) -> std::optional<NetDialed> {
    if (const auto* reply = e.get<NetDialed>()) return *reply;
    return std::nullopt;
  });
}

base::Result<NetStreamOpened> BrainClient::net_stream_open(std::uint64_t conn_id,
                                                           std::optional<std::uint64_t> op_id) {
  ORV_TRY(send_request("net-stream-open", base::write_json(NetStreamOpenReq{conn_id, op_id})));
  return wait_for<NetStreamOpened>(reply_deadline(),
                                   [](const BrainEvent& e) -> std::optional<NetStreamOpened> {
                                     if (const auto* reply = e.get<NetStreamOpened>()) return *reply;
                                     return std::nullopt;
                                   });
}

base::Result<std::optional<NetSent>> BrainClient::net_stream_send(std::uint64_t stream_id,
                                                                  base::ByteView bytes,
                                                                  std::optional<std::uint64_t> op_id,
                                                                  bool finish) {
  // Built in place: the chunk's base64 goes straight into the frame, with no text or JSON value
  // in between (the request is the brain's largest, and the most frequent on a busy stream).
  ORV_TRY_ASSIGN(base::Bytes frame, encode_stream_send_frame(stream_id, bytes, op_id, finish));
  ORV_TRY(write_encoded_frame(conn_, frame));
  // Without an op_id there is nothing to match a confirmation against, so the call returns an
  // empty value once the frame is written.
  if (!op_id) return std::optional<NetSent>{};
  auto deadline = reply_deadline();
  ORV_TRY_ASSIGN(auto sent, wait_for<NetSent>(deadline, [&](const BrainEvent& e) -> std::optional<NetSent> {
                   // Confirmations of other sends are passed over: a call waiting for op_id 8
                   // ignores a NetSent for 7.
                   if (const auto* reply = e.get<NetSent>(); reply && reply->op_id == *op_id) return *reply;
                   return std::nullopt;
                 }));
  return std::optional<NetSent>(std::move(sent));
}

base::Status BrainClient::net_stream_subscribe(std::uint64_t stream_id, std::uint64_t from_seq) {
  // Set before the request goes out, so the first event is checked against from_seq. It replaces
  // an older cursor, which lets a new subscription start again from an earlier point.
  stream_cursors_[stream_id] = from_seq;
  return send_request("net-stream-subscribe", base::write_json(NetStreamSubscribeReq{stream_id, from_seq}));
}

namespace {

base::Error invalid_data(std::string message) { return base::invalid_data(std::move(message)); }

template <class T>
base::Result<T> decode(const Envelope& envelope) {
  auto record = base::read_json<T>(envelope.payload);
  // Keeps only the message and rebuilds the error, so a payload that does not decode is reported
  // as invalid data.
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

// Each session numbers its output from 0, so a session not seen yet expects 0: a brain that
// spawns several sessions on one connection gets the first chunk of each. True when the event
// is the next one (the cursor moves past it), false for a duplicate, a gap is an error.
base::Result<bool> pass_output_cursor(std::map<std::uint64_t, std::uint64_t>& cursors,
                                      std::uint64_t session_id, std::uint64_t seq) {
  // Indexing creates a missing cursor as 0. Sequence 0 then passes and moves it to 1, a second 0
  // is a duplicate, and 2 is a gap that wants 1.
  std::uint64_t& cursor = cursors[session_id];
  if (seq < cursor) return false;
  if (seq > cursor)
    return invalid_data("output gap: got seq " + std::to_string(seq) + " want " + std::to_string(cursor));
  cursor = seq + 1;
  return true;
}

// A stream's first event sets its cursor, unless a subscribe set it before.
base::Result<bool> pass_stream_cursor(std::map<std::uint64_t, std::uint64_t>& cursors,
                                      std::uint64_t stream_id, std::uint64_t seq) {
  // An existing cursor is left alone. With no subscription, a first event 9 sets the cursor to 9,
  // passes and moves it to 10; after a subscription from 5, event 4 is dropped and 6 is a gap.
  auto [it, fresh] = cursors.try_emplace(stream_id, seq);
  (void)fresh;
  if (seq < it->second) return false;
  if (seq > it->second)
    return invalid_data("stream " + std::to_string(stream_id) + " gap: got seq " + std::to_string(seq) +
                        " want " + std::to_string(it->second));
  it->second = seq + 1;
  return true;
}

// The events that pass no cursor.
base::Result<BrainEvent> plain_event(Envelope envelope) {
  // A reference into the envelope, so the envelope may be moved only in the final return.
  const std::string& kind = envelope.kind;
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
    // The broker's error becomes an event inside a successful result. That keeps it apart from a
    // failure to read or decode, until wait_for turns it into one.
    return BrainEvent{base::other_error(std::move(event.message))};
  }
  // An unknown kind is passed on whole and does not fail the connection.
  return BrainEvent{BrainEvent::Other{std::move(envelope)}};
}

using Step = base::Result<std::optional<BrainEvent>>;

// The event once its cursor let it through; none for a duplicate.
template <class Event>
Step passed(base::Result<bool> taken, Event event) {
  // A gap becomes an error, a duplicate an empty step, and only the expected event is wrapped.
  if (!taken.ok()) return std::move(taken).error();
  if (!*taken) return std::optional<BrainEvent>();
  return std::optional<BrainEvent>(BrainEvent{std::move(event)});
}

}  // namespace

// The outer optional says whether the direct reader handled the body; when empty, the caller must
// decode the same body again. The step inside holds the event, nothing for a duplicate, or the
// error for a gap.
std::optional<Step> BrainClient::chunk_event(base::ByteView body) {
  auto view = read_chunk_frame(body, "output", "session_id");
  const bool output = view.has_value();
  if (!output) view = read_chunk_frame(body, "net-stream-data", "stream_id");
  if (!view) return std::nullopt;
  // Text the strict decoder refuses may still be valid JSON for the same bytes (an escaped
  // slash): only the general decoder can tell.
  auto data = base::b64_decode(view->data_b64);
  // Returns before any cursor moves. Otherwise the general decoder would see the same sequence
  // number again and drop the chunk as a duplicate.
  if (!data.ok()) return std::nullopt;
  if (output)
    return passed(pass_output_cursor(output_cursors_, view->id, view->seq),
                  BrainEvent::Output{view->id, view->seq, std::move(*data)});
  return passed(pass_stream_cursor(stream_cursors_, view->id, view->seq),
                BrainEvent::StreamData{view->id, view->seq, std::move(*data)});
}

// The general path for a decoded envelope. An empty result means a duplicate was dropped. Chunk
// kinds reach it when chunk_event declined their body.
Step BrainClient::event_of(Envelope envelope) {
  const std::string& kind = envelope.kind;
  if (kind == "output") {
    ORV_TRY_ASSIGN(auto event, decode<OutputEvent>(envelope));
    ORV_TRY_ASSIGN(bool taken, pass_output_cursor(output_cursors_, event.session_id, event.seq));
    // A duplicate is dropped before its base64 is decoded.
    if (!taken) return std::optional<BrainEvent>();
    ORV_TRY_ASSIGN(auto data, decode_data(event.data_b64));
    return std::optional<BrainEvent>(
        BrainEvent{BrainEvent::Output{event.session_id, event.seq, std::move(data)}});
  }
  if (kind == "net-stream-data") {
    ORV_TRY_ASSIGN(auto event, decode<NetStreamData>(envelope));
    ORV_TRY_ASSIGN(bool taken, pass_stream_cursor(stream_cursors_, event.stream_id, event.seq));
    if (!taken) return std::optional<BrainEvent>();
    ORV_TRY_ASSIGN(auto data, decode_data(event.data_b64));
    return std::optional<BrainEvent>(
        BrainEvent{BrainEvent::StreamData{event.stream_id, event.seq, std::move(data)}});
  }
  if (kind == "net-presence-event") {
    ORV_TRY_ASSIGN(auto event, decode<NetPresenceEvent>(envelope));
    // The first presence event sets the starting point, whatever its number. After a first event
    // 12, another 12 is dropped and 14 is a gap that wants 13.
    if (!presence_cursor_) presence_cursor_ = event.seq;
    if (event.seq < *presence_cursor_) return std::optional<BrainEvent>();
    if (event.seq > *presence_cursor_)
      return invalid_data("presence gap: got seq " + std::to_string(event.seq) + " want " +
                          std::to_string(*presence_cursor_));
    presence_cursor_ = event.seq + 1;
    return std::optional<BrainEvent>(BrainEvent{std::move(event)});
  }
  // Moving the envelope ends the use of kind, which refers into it.
  ORV_TRY_ASSIGN(BrainEvent event, plain_event(std::move(envelope)));
  return std::optional<BrainEvent>(std::move(event));
}

// Each pass takes one frame body, and the loop ends with the first event that is not a duplicate.
// A read, decode or gap error returns at once.
base::Result<BrainEvent> BrainClient::next_event_until(Deadline) {
  for (;;) {
    ORV_TRY_ASSIGN(base::ByteView body, frames_.next_body(conn_));
    std::optional<BrainEvent> event;
    // Tried on every body, since the kind is not known until the body has been read.
    if (auto chunk = chunk_event(body)) {
      ORV_TRY_ASSIGN(event, std::move(*chunk));
    } else {
      ORV_TRY_ASSIGN(auto envelope, decode_envelope(body));
      ORV_TRY_ASSIGN(event, event_of(std::move(envelope)));
    }
    // Empty here means a duplicate, so the loop goes on to the next frame.
    if (event) return std::move(*event);
  }
}

}  // namespace orv::ipc
