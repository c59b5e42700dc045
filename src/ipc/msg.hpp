/*
 * Defines the payloads that brain and broker exchange as plain value types, with constexpr tables
 * that name their JSON keys and say which may be missing. The generic JSON code in base works from
 * those tables, so most records need no mapping code of their own; SubscribedReply is mapped by
 * hand instead. Fields ending in _b64 hold encoded text, while the envelope builders at the end
 * take raw bytes and encode them. An event goes from arguments to record to JSON to envelope, and
 * nothing is shared between calls.
 */
#pragma once
// The payload records of the IPC channel, their JSON mapping, and the event envelope builders.
//
// Session records write an absent optional as null; network records leave it out. Every record
// that is read also takes a JSON array of its field values, except SubscribedReply. Mapping
// errors carry the reader's exact message; handlers prefix it ("bad kill payload: ...").

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "ipc/frame.hpp"

namespace orv::ipc {

using base::b64_decode;
using base::b64_encode;

// ---------------------------------------------------------------------------------------------
// Attach intent of a subscriber

enum class AttachIntent : std::uint8_t { Viewer, Control, Take };

// The unnamed parameter only selects the overload by type. Each value is paired with its wire name
// explicitly, so the pairing does not rest on the enum's numbering, as it does for OUTCOME_NAMES
// in msg.cpp.
constexpr auto json_variants(AttachIntent) {
  using V = base::Variant<AttachIntent>;
  return std::array{V{AttachIntent::Viewer, "viewer"}, V{AttachIntent::Control, "control"},
                    V{AttachIntent::Take, "take"}};
}

// ---------------------------------------------------------------------------------------------
// Session requests (brain to broker)

struct SpawnReq {
  std::string program;
  std::vector<std::string> args;
  // The zeros are only the starting values of the C++ object: a request that is read must bring
  // both rows and cols.
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::string endpoint;
  // Absent and empty are different values: no cwd is written as null, an empty one as an empty
  // string.
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;  // applied in ascending key order
  std::optional<std::string> translation_binary;
  friend bool operator==(const SpawnReq&, const SpawnReq&) = default;
};
// The pointer is unnamed and never read; it picks the overload by type, so the table can be had
// without a SpawnReq at hand.
constexpr auto json_record(const SpawnReq*) {
  using namespace base::json;
  using T = SpawnReq;
  // The order of the fields is also the order of the values in the array form. A field put in the
  // middle would shift the meaning of arrays that peers already send, so a new one belongs at the
  // end.
  return record("SpawnReq", field("program", &T::program), field("args", &T::args, with_default),
                field("rows", &T::rows), field("cols", &T::cols),
                field("endpoint", &T::endpoint, with_default), field("cwd", &T::cwd, null_if_absent),
                field("env", &T::env, with_default),
                field("translation_binary", &T::translation_binary, null_if_absent));
}

struct KillReq {
  std::uint64_t session_id = 0;
  friend bool operator==(const KillReq&, const KillReq&) = default;
};
// In the array form a request for session 7 is just [7].
constexpr auto json_record(const KillReq*) {
  return base::json::record("KillReq", base::json::field("session_id", &KillReq::session_id));
}

struct ResizeReq {
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  friend bool operator==(const ResizeReq&, const ResizeReq&) = default;
};
constexpr auto json_record(const ResizeReq*) {
  using namespace base::json;
  using T = ResizeReq;
  // As an array, [7,24,80] means session 7, 24 rows and 80 columns. Rows and cols have the same
  // type, so exchanging these two fields would still read such an array, with the sizes swapped.
  return record("ResizeReq", field("session_id", &T::session_id), field("rows", &T::rows),
                field("cols", &T::cols));
}

struct SubscribeReq {
  std::uint64_t session_id = 0;
  std::uint64_t from_seq = 0;
  // A SubscribeReq built without naming an intent asks for control, although Viewer is the enum's
  // first value; code that only wants to watch must set Viewer.
  AttachIntent intent = AttachIntent::Control;
  std::optional<std::string> by;
  friend bool operator==(const SubscribeReq&, const SubscribeReq&) = default;
};
constexpr auto json_record(const SubscribeReq*) {
  using namespace base::json;
  using T = SubscribeReq;
  // from_seq has no default on the wire: a subscriber that starts at 0 must say so. Only intent
  // and by may be left out.
  return record("SubscribeReq", field("session_id", &T::session_id), field("from_seq", &T::from_seq),
                field("intent", &T::intent, with_default), field("by", &T::by, null_if_absent));
}

struct UnsubscribeReq {
  std::uint64_t session_id = 0;
  friend bool operator==(const UnsubscribeReq&, const UnsubscribeReq&) = default;
};
constexpr auto json_record(const UnsubscribeReq*) {
  return base::json::record("UnsubscribeReq", base::json::field("session_id", &UnsubscribeReq::session_id));
}

struct InputReq {
  std::uint64_t session_id = 0;
  // The mapping checks no more than that this is a string. Whether it is valid base64 shows only
  // when it is decoded, so a handler must expect that step to fail after a good read.
  std::string data_b64;
  // An empty optional is not the same as 0, which is an id like any other here; test for presence,
  // not for a nonzero value.
  std::optional<std::uint64_t> op_id;
  // The one flag in these records that starts out true, so code that wants it off has to set it.
  bool ack = true;
  friend bool operator==(const InputReq&, const InputReq&) = default;
};
constexpr auto json_record(const InputReq*) {
  using namespace base::json;
  using T = InputReq;
  return record("InputReq", field("session_id", &T::session_id), field("data_b64", &T::data_b64),
                field("op_id", &T::op_id, null_if_absent), field("ack", &T::ack, with_default));
}

struct EndpointInputReq {
  std::string endpoint;
  std::string data_b64;
  friend bool operator==(const EndpointInputReq&, const EndpointInputReq&) = default;
};
// Unlike InputReq, this names an endpoint in place of a session and has neither op_id nor ack.
// Both of its keys are required.
constexpr auto json_record(const EndpointInputReq*) {
  using namespace base::json;
  return record("EndpointInputReq", field("endpoint", &EndpointInputReq::endpoint),
                field("data_b64", &EndpointInputReq::data_b64));
}

// ---------------------------------------------------------------------------------------------
// Session replies and events (broker to brain)

struct Spawned {
  std::uint64_t session_id = 0;
  // Without a pid the key is still written, as null, so a reader must tell null from a number and
  // not look for 0.
  std::optional<std::uint32_t> pid;
  friend bool operator==(const Spawned&, const Spawned&) = default;
};
constexpr auto json_record(const Spawned*) {
  using namespace base::json;
  return record("Spawned", field("session_id", &Spawned::session_id),
                field("pid", &Spawned::pid, null_if_absent));
}

struct ExitEvent {
  std::uint64_t session_id = 0;
  // The only signed number in these records, so negative codes keep their sign. Empty means that
  // no code is known, which is not an exit with code 0.
  std::optional<std::int32_t> code;
  friend bool operator==(const ExitEvent&, const ExitEvent&) = default;
};
constexpr auto json_record(const ExitEvent*) {
  using namespace base::json;
  return record("ExitEvent", field("session_id", &ExitEvent::session_id),
                field("code", &ExitEvent::code, null_if_absent));
}

struct OutputEvent {
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  // Base64 makes four characters of three bytes: 3000 bytes of output take 4000 characters here,
  // and it is the longer text that counts towards the frame's length limit.
  std::string data_b64;
  friend bool operator==(const OutputEvent&, const OutputEvent&) = default;
};
constexpr auto json_record(const OutputEvent*) {
  using namespace base::json;
  using T = OutputEvent;
  return record("OutputEvent", field("session_id", &T::session_id), field("seq", &T::seq),
                field("data_b64", &T::data_b64));
}

// size_envelope fills this by position. Since rows and cols share a type, exchanging the two
// members would still compile and would send each under the other's key.
struct SizeEvent {
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  friend bool operator==(const SizeEvent&, const SizeEvent&) = default;
};
constexpr auto json_record(const SizeEvent*) {
  using namespace base::json;
  using T = SizeEvent;
  return record("SizeEvent", field("session_id", &T::session_id), field("rows", &T::rows),
                field("cols", &T::cols));
}

struct DisplacedEvent {
  std::uint64_t session_id = 0;
  // A plain string, unlike SubscribeReq::by: the key is required, so a missing label has to be
  // sent as some text, if only an empty one.
  std::string by;
  friend bool operator==(const DisplacedEvent&, const DisplacedEvent&) = default;
};
constexpr auto json_record(const DisplacedEvent*) {
  using namespace base::json;
  return record("DisplacedEvent", field("session_id", &DisplacedEvent::session_id),
                field("by", &DisplacedEvent::by));
}

struct ViewerEvictedEvent {
  std::uint64_t session_id = 0;
  friend bool operator==(const ViewerEvictedEvent&, const ViewerEvictedEvent&) = default;
};
constexpr auto json_record(const ViewerEvictedEvent*) {
  return base::json::record("ViewerEvictedEvent",
                            base::json::field("session_id", &ViewerEvictedEvent::session_id));
}

struct AppliedEvent {
  std::uint64_t session_id = 0;
  // Not optional as in InputReq, so whoever builds this event must have an id to put here. It has
  // the type of session_id and is filled by position right after it, so the order of the two
  // matters.
  std::uint64_t op_id = 0;
  bool applied_now = false;
  friend bool operator==(const AppliedEvent&, const AppliedEvent&) = default;
};
constexpr auto json_record(const AppliedEvent*) {
  using namespace base::json;
  using T = AppliedEvent;
  // An event without applied_now reads as false, so a sender that leaves the key out claims
  // nothing.
  return record("AppliedEvent", field("session_id", &T::session_id), field("op_id", &T::op_id),
                field("applied_now", &T::applied_now, with_default));
}

struct ErrorEvent {
  std::string message;
  friend bool operator==(const ErrorEvent&, const ErrorEvent&) = default;
};
constexpr auto json_record(const ErrorEvent*) {
  return base::json::record("ErrorEvent", base::json::field("message", &ErrorEvent::message));
}

struct SessionInfo {
  std::uint64_t session_id = 0;
  std::string endpoint;
  std::uint64_t resume_seq = 0;
  // Written as null when empty, like the other optionals of session records; an empty string would
  // be a label that happens to be blank.
  std::optional<std::string> controller_by;
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};
constexpr auto json_record(const SessionInfo*) {
  using namespace base::json;
  using T = SessionInfo;
  // Only session_id is required. An entry as short as {"session_id":7} reads, with an empty
  // endpoint, resume_seq 0 and no controller_by.
  return record("SessionInfo", field("session_id", &T::session_id),
                field("endpoint", &T::endpoint, with_default),
                field("resume_seq", &T::resume_seq, with_default),
                field("controller_by", &T::controller_by, null_if_absent));
}

struct SessionsReply {
  std::vector<SessionInfo> sessions;
  friend bool operator==(const SessionsReply&, const SessionsReply&) = default;
};
constexpr auto json_record(const SessionsReply*) {
  using namespace base::json;
  // An empty object reads as a reply with no sessions. Each entry of the list is mapped through
  // the table of SessionInfo, so a change there changes this reply too.
  return record("SessionsReply", field("sessions", &SessionsReply::sessions, with_default));
}

// Written only.
struct BrainRestarted {
  bool honored = false;
  friend bool operator==(const BrainRestarted&, const BrainRestarted&) = default;
};
constexpr auto json_record(const BrainRestarted*) {
  return base::json::record("BrainRestarted", base::json::field("honored", &BrainRestarted::honored));
}

// Written only.
struct EndpointInjected {
  std::string endpoint;
  bool delivered = false;
  friend bool operator==(const EndpointInjected&, const EndpointInjected&) = default;
};
constexpr auto json_record(const EndpointInjected*) {
  using namespace base::json;
  // Both keys are plain fields, so delivered is stated in the reply even when it is false.
  return record("EndpointInjected", field("endpoint", &EndpointInjected::endpoint),
                field("delivered", &EndpointInjected::delivered));
}

// The role a subscriber was given; flattened into "subscribed" under the tag key `role`.
struct SubscribeOutcome {
  // msg.cpp uses these values as positions in its name table, and a role may also arrive as such a
  // position. The numbering is therefore part of the wire form: add new kinds at the end and keep
  // the others in place.
  enum class Kind : std::uint8_t { Controller, Viewer, BusyControlled, TookControl };
  Kind kind = Kind::Controller;
  std::string by;  // busy_controlled only: the reason, or the holding controller's label

  static SubscribeOutcome controller() { return {Kind::Controller, {}}; }
  static SubscribeOutcome viewer() { return {Kind::Viewer, {}}; }
  // The other factories leave `by` empty. A struct filled by hand could set it for another kind,
  // but json_write drops it then: a Viewer with by "x" reads back with an empty `by` and compares
  // unequal.
  static SubscribeOutcome busy_controlled(std::string by) { return {Kind::BusyControlled, std::move(by)}; }
  static SubscribeOutcome took_control() { return {Kind::TookControl, {}}; }
  friend bool operator==(const SubscribeOutcome&, const SubscribeOutcome&) = default;
};

// "controller", "viewer", "busy_controlled", "took_control"
std::string_view outcome_name(SubscribeOutcome::Kind kind);

// On the wire the outcome is not a nested object:
// {"session_id":7,"role":"busy_controlled","by":"desk"}, or for a viewer
// {"session_id":7,"role":"viewer"}.
struct SubscribedReply {
  std::uint64_t session_id = 0;
  SubscribeOutcome outcome;
  friend bool operator==(const SubscribedReply&, const SubscribedReply&) = default;
};
// Hand-written: the outcome's keys sit beside session_id, and no array form is taken.
Json json_write(const SubscribedReply& reply);
base::Status json_read(const Json& json, SubscribedReply& out);

// ---------------------------------------------------------------------------------------------
// Network records: absent optionals are left out when written. Endpoint addresses are opaque
// JSON values here; the network host gives them their form.

struct NetDialReq {
  Json addr;  // required key; null passes here and is refused by the handler
  std::optional<std::uint64_t> op_id;
  friend bool operator==(const NetDialReq&, const NetDialReq&) = default;
};
constexpr auto json_record(const NetDialReq*) {
  using namespace base::json;
  // A dial without an op_id is written with addr alone, where a session record would write a null
  // beside it.
  return record("NetDialReq", field("addr", &NetDialReq::addr),
                field("op_id", &NetDialReq::op_id, omit_if_absent));
}

struct NetStreamOpenReq {
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;
  friend bool operator==(const NetStreamOpenReq&, const NetStreamOpenReq&) = default;
};
constexpr auto json_record(const NetStreamOpenReq*) {
  using namespace base::json;
  // conn_id is required and op_id is not, so in the array form conn_id comes first.
  return record("NetStreamOpenReq", field("conn_id", &NetStreamOpenReq::conn_id),
                field("op_id", &NetStreamOpenReq::op_id, omit_if_absent));
}

struct NetStreamSendReq {
  std::uint64_t stream_id = 0;
  std::string data_b64;
  std::optional<std::uint64_t> op_id;
  bool finish = false;
  friend bool operator==(const NetStreamSendReq&, const NetStreamSendReq&) = default;
};
constexpr auto json_record(const NetStreamSendReq*) {
  using namespace base::json;
  using T = NetStreamSendReq;
  // As an array, [5,"YWJj",9,true] sends the bytes "abc" on stream 5 with op_id 9 and finish set.
  // An object that leaves finish out reads as false.
  return record("NetStreamSendReq", field("stream_id", &T::stream_id), field("data_b64", &T::data_b64),
                field("op_id", &T::op_id, omit_if_absent), field("finish", &T::finish, with_default));
}

struct NetStreamSubscribeReq {
  std::uint64_t stream_id = 0;
  std::uint64_t from_seq = 0;
  friend bool operator==(const NetStreamSubscribeReq&, const NetStreamSubscribeReq&) = default;
};
constexpr auto json_record(const NetStreamSubscribeReq*) {
  using namespace base::json;
  // Both keys are required, so a subscription from 0 still has to write from_seq.
  return record("NetStreamSubscribeReq", field("stream_id", &NetStreamSubscribeReq::stream_id),
                field("from_seq", &NetStreamSubscribeReq::from_seq));
}

struct NetPresenceSubscribeReq {
  std::uint64_t from_seq = 0;
  friend bool operator==(const NetPresenceSubscribeReq&, const NetPresenceSubscribeReq&) = default;
};
constexpr auto json_record(const NetPresenceSubscribeReq*) {
  return base::json::record("NetPresenceSubscribeReq",
                            base::json::field("from_seq", &NetPresenceSubscribeReq::from_seq));
}

struct PairJoinReq {
  std::string subnet;
  std::string code;
  // An optional that holds a JSON null is not equal to an empty one, yet null reads back as empty.
  // Leave the optional empty when there is no address, so that a record survives a round trip
  // unchanged.
  std::optional<Json> responder_addr;  // null reads as absent
  friend bool operator==(const PairJoinReq&, const PairJoinReq&) = default;
};
constexpr auto json_record(const PairJoinReq*) {
  using namespace base::json;
  return record("PairJoinReq", field("subnet", &PairJoinReq::subnet), field("code", &PairJoinReq::code),
                field("responder_addr", &PairJoinReq::responder_addr, omit_if_absent));
}

struct NetStatusReply {
  bool enabled = false;
  std::optional<std::string> node_id_hex;
  // Not an optional: a missing address is a JSON null in this member, while a missing node_id_hex
  // drops its key.
  Json addr;
  std::uint64_t conn_count = 0;
  friend bool operator==(const NetStatusReply&, const NetStatusReply&) = default;
};
constexpr auto json_record(const NetStatusReply*) {
  using namespace base::json;
  using T = NetStatusReply;
  // Only enabled is required, so {"enabled":false} is a complete reply to read, with a null addr
  // and a conn_count of 0.
  return record("NetStatusReply", field("enabled", &T::enabled),
                field("node_id_hex", &T::node_id_hex, omit_if_absent), field("addr", &T::addr, with_default),
                field("conn_count", &T::conn_count, with_default));
}

// net_dialed_envelope fills the members by position, so a new one has to be added there as well,
// at the same place.
struct NetDialed {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::optional<std::uint64_t> op_id;
  bool applied_now = false;
  Json remote_addr;
  friend bool operator==(const NetDialed&, const NetDialed&) = default;
};
constexpr auto json_record(const NetDialed*) {
  using namespace base::json;
  using T = NetDialed;
  // op_id disappears from the object when it is empty, while a missing applied_now reads as false.
  // A reader learns from the key's presence whether the dial carried an id.
  return record("NetDialed", field("conn_id", &T::conn_id), field("remote_id_hex", &T::remote_id_hex),
                field("op_id", &T::op_id, omit_if_absent),
                field("applied_now", &T::applied_now, with_default),
                field("remote_addr", &T::remote_addr, with_default));
}

struct NetStreamOpened {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;
  bool applied_now = false;
  friend bool operator==(const NetStreamOpened&, const NetStreamOpened&) = default;
};
constexpr auto json_record(const NetStreamOpened*) {
  using namespace base::json;
  using T = NetStreamOpened;
  // The two leading ids have the same type, so in the array form only their order tells them
  // apart: [3,8] starts with stream 3 on connection 8.
  return record("NetStreamOpened", field("stream_id", &T::stream_id), field("conn_id", &T::conn_id),
                field("op_id", &T::op_id, omit_if_absent),
                field("applied_now", &T::applied_now, with_default));
}

struct NetSent {
  std::uint64_t stream_id = 0;
  // Required here though NetStreamSendReq may come without one: a send that carried no op_id has
  // no value to put in this reply.
  std::uint64_t op_id = 0;
  bool applied_now = false;
  friend bool operator==(const NetSent&, const NetSent&) = default;
};
constexpr auto json_record(const NetSent*) {
  using namespace base::json;
  return record("NetSent", field("stream_id", &NetSent::stream_id), field("op_id", &NetSent::op_id),
                field("applied_now", &NetSent::applied_now, with_default));
}

struct NetStreamInfo {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::uint64_t next_seq = 0;
  bool finished = false;
  bool initiated_locally = false;
  friend bool operator==(const NetStreamInfo&, const NetStreamInfo&) = default;
};
constexpr auto json_record(const NetStreamInfo*) {
  using namespace base::json;
  using T = NetStreamInfo;
  // The four leading keys must be there; the two flags may be missing and then read as false.
  return record("NetStreamInfo", field("stream_id", &T::stream_id), field("conn_id", &T::conn_id),
                field("remote_id_hex", &T::remote_id_hex), field("next_seq", &T::next_seq),
                field("finished", &T::finished, with_default),
                field("initiated_locally", &T::initiated_locally, with_default));
}

struct NetStreamsReply {
  std::vector<NetStreamInfo> streams;
  friend bool operator==(const NetStreamsReply&, const NetStreamsReply&) = default;
};
constexpr auto json_record(const NetStreamsReply*) {
  // An empty object reads as no streams, as with SessionsReply.
  return base::json::record(
      "NetStreamsReply", base::json::field("streams", &NetStreamsReply::streams, base::json::with_default));
}

// The "pair-joined" reply: how a join ended (broker/pair_join_reply.hpp builds it from the
// pairing host's outcome).
struct PairJoinReply {
  bool ok = false;
  // The member cannot carry the name of its key, since `class` is a keyword in C++.
  std::optional<std::string> failure_class;  // JSON key "class"
  // Empty means that no waiting time was given, which is not the same as a time of 0 seconds.
  std::optional<std::uint64_t> retry_after_secs;
  std::string detail;
  friend bool operator==(const PairJoinReply&, const PairJoinReply&) = default;
};
constexpr auto json_record(const PairJoinReply*) {
  using namespace base::json;
  using T = PairJoinReply;
  // The shortest reply that reads is {"ok":true}, with an empty detail. Nothing here ties class to
  // a failed join, so the code that builds the reply has to keep the two in step.
  return record("PairJoinReply", field("ok", &T::ok), field("class", &T::failure_class, omit_if_absent),
                field("retry_after_secs", &T::retry_after_secs, omit_if_absent),
                field("detail", &T::detail, with_default));
}

struct NetStreamData {
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;
  friend bool operator==(const NetStreamData&, const NetStreamData&) = default;
};
// The same shape as OutputEvent, with the stream's id under stream_id in place of session_id.
constexpr auto json_record(const NetStreamData*) {
  using namespace base::json;
  return record("NetStreamData", field("stream_id", &NetStreamData::stream_id),
                field("seq", &NetStreamData::seq), field("data_b64", &NetStreamData::data_b64));
}

struct NetStreamEof {
  std::uint64_t stream_id = 0;
  std::uint64_t next_seq = 0;
  friend bool operator==(const NetStreamEof&, const NetStreamEof&) = default;
};
// Both members are 64-bit numbers that net_stream_eof_envelope fills by position, so stream_id has
// to stay first.
constexpr auto json_record(const NetStreamEof*) {
  using namespace base::json;
  return record("NetStreamEof", field("stream_id", &NetStreamEof::stream_id),
                field("next_seq", &NetStreamEof::next_seq));
}

struct NetPresenceEvent {
  std::uint64_t seq = 0;
  // A plain string, not an enum like AttachIntent: the mapping takes any text, so a reader must
  // handle a kind it does not know.
  std::string kind;  // "connected" or "disconnected"
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  friend bool operator==(const NetPresenceEvent&, const NetPresenceEvent&) = default;
};
constexpr auto json_record(const NetPresenceEvent*) {
  using namespace base::json;
  using T = NetPresenceEvent;
  return record("NetPresenceEvent", field("seq", &T::seq), field("kind", &T::kind),
                field("conn_id", &T::conn_id), field("remote_id_hex", &T::remote_id_hex));
}

// ---------------------------------------------------------------------------------------------
// Event envelopes

Envelope size_envelope(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols);
// Takes the raw bytes and encodes them itself; text that is already base64 would be encoded twice.
// The same holds for net_stream_data_envelope.
Envelope output_envelope(std::uint64_t session_id, std::uint64_t seq, base::ByteView bytes);
Envelope applied_envelope(std::uint64_t session_id, std::uint64_t op_id, bool applied_now);
Envelope viewer_evicted_envelope(std::uint64_t session_id);
// The label is copied into the event, so the view has to last only for the call.
Envelope displaced_envelope(std::uint64_t session_id, std::string_view by);
// The outcome is taken by value and moved on, so a caller that is done with its own can move it
// in.
Envelope subscribed_envelope(std::uint64_t session_id, SubscribeOutcome outcome);
Envelope endpoint_injected_envelope(std::string_view endpoint, bool delivered);
// An empty op_id leaves the key out of the payload. remote_addr is taken by value and moved into
// the record, which saves copying a nested address when the caller moves it in.
Envelope net_dialed_envelope(std::uint64_t conn_id, std::string_view remote_id_hex,
                             std::optional<std::uint64_t> op_id, bool applied_now, Json remote_addr);
Envelope net_stream_eof_envelope(std::uint64_t stream_id, std::uint64_t next_seq);
Envelope net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq, base::ByteView bytes);
// Takes a finished record where the other builders take its parts, so the caller sets seq and kind
// itself.
Envelope net_presence_envelope(NetPresenceEvent event);

}  // namespace orv::ipc
