/*
 * Maps the reply to a subscription to and from JSON by hand, and builds the event envelopes. One
 * name table serves both directions, so a role that was written reads back as the same kind. The
 * envelope builders turn a record into JSON and pair it with a fixed kind string; they share no
 * state and can be called in any order.
 */
#include "ipc/msg.hpp"

#include <utility>

namespace orv::ipc {

namespace {

// Indexed by the value of SubscribeOutcome::Kind, so the order must follow the enum: entry 2 is
// BusyControlled. A new kind needs its name at the matching position and a new bound in the index
// error's text below.
constexpr std::array<std::string_view, 4> OUTCOME_NAMES{"controller", "viewer", "busy_controlled",
                                                        "took_control"};

// The tag selects a variant by name or by index, as the records' own writer never does but
// older brains may.
base::Status read_outcome_kind(const Json& tag, SubscribeOutcome::Kind& out) {
  if (tag.is_string()) {
    const auto& name = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < OUTCOME_NAMES.size(); ++i) {
      if (OUTCOME_NAMES[i] == name) {
        out = static_cast<SubscribeOutcome::Kind>(i);
        return base::ok();
      }
    }
    return base::unknown_variant(name, OUTCOME_NAMES);
  }
  // A non-negative integer may be stored as signed or unsigned, so both are taken: 2 selects
  // busy_controlled, 4 is out of range, and -1 or 1.0 falls through to the type error.
  if (tag.is_number_unsigned() || (tag.is_number_integer() && tag.get<std::int64_t>() >= 0)) {
    auto index = tag.get<std::uint64_t>();
    if (index >= OUTCOME_NAMES.size()) return base::invalid_value(tag, "variant index 0 <= i < 4");
    out = static_cast<SubscribeOutcome::Kind>(index);
    return base::ok();
  }
  return base::invalid_type(tag, "variant identifier");
}

}  // namespace

std::string_view outcome_name(SubscribeOutcome::Kind kind) {
  return OUTCOME_NAMES[static_cast<std::size_t>(kind)];
}

Json json_write(const SubscribedReply& reply) {
  Json obj = Json::object();
  obj["session_id"] = reply.session_id;
  obj["role"] = std::string(outcome_name(reply.outcome.kind));
  if (reply.outcome.kind == SubscribeOutcome::Kind::BusyControlled) obj["by"] = reply.outcome.by;
  return obj;
}

// Collects the keys first and judges them afterwards, because whether `by` is needed depends on
// the role and the keys may come in any order. Unknown keys are skipped.
base::Status json_read(const Json& json, SubscribedReply& out) {
  if (!json.is_object()) return base::invalid_type(json, "struct SubscribedReply");
  std::optional<std::uint64_t> session_id;
  const Json* role = nullptr;
  const Json* by = nullptr;
  for (auto it = json.begin(); it != json.end(); ++it) {
    if (it.key() == "session_id") {
      std::uint64_t id = 0;
      ORV_TRY(base::read_json_into(it.value(), id));
      session_id = id;
    } else if (it.key() == "role") {
      role = &it.value();
    } else if (it.key() == "by") {
      by = &it.value();
    }
  }
  // Checked before the role, so an empty object is reported as lacking session_id.
  if (!session_id) return base::missing_field("session_id");
  if (role == nullptr) return base::missing_field("role");
  SubscribedReply reply;
  reply.session_id = *session_id;
  ORV_TRY(read_outcome_kind(*role, reply.outcome.kind));
  // With another role a `by` is ignored, whatever its type.
  if (reply.outcome.kind == SubscribeOutcome::Kind::BusyControlled) {
    if (by == nullptr) return base::missing_field("by");
    ORV_TRY(base::read_json_into(*by, reply.outcome.by));
  }
  // Assigned last, so a failed read leaves the caller's record as it was.
  out = std::move(reply);
  return base::ok();
}

Envelope size_envelope(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols) {
  // The record is filled by position, so the arguments must follow the order of its members.
  return make_envelope("size", base::write_json(SizeEvent{session_id, rows, cols}));
}

Envelope output_envelope(std::uint64_t session_id, std::uint64_t seq, base::ByteView bytes) {
  return make_envelope("output", base::write_json(OutputEvent{session_id, seq, b64_encode(bytes)}));
}

Envelope applied_envelope(std::uint64_t session_id, std::uint64_t op_id, bool applied_now) {
  return make_envelope("applied", base::write_json(AppliedEvent{session_id, op_id, applied_now}));
}

Envelope viewer_evicted_envelope(std::uint64_t session_id) {
  return make_envelope("viewer_evicted", base::write_json(ViewerEvictedEvent{session_id}));
}

Envelope displaced_envelope(std::uint64_t session_id, std::string_view by) {
  return make_envelope("displaced", base::write_json(DisplacedEvent{session_id, std::string(by)}));
}

Envelope subscribed_envelope(std::uint64_t session_id, SubscribeOutcome outcome) {
  // Calls the hand-written json_write, as SubscribedReply has no field table for the generic
  // writer.
  return make_envelope("subscribed", json_write(SubscribedReply{session_id, std::move(outcome)}));
}

Envelope endpoint_injected_envelope(std::string_view endpoint, bool delivered) {
  // The kind strings are wire names and do not share one style: this one has a hyphen,
  // "viewer_evicted" an underscore.
  return make_envelope("endpoint-injected",
                       base::write_json(EndpointInjected{std::string(endpoint), delivered}));
}

Envelope net_dialed_envelope(std::uint64_t conn_id, std::string_view remote_id_hex,
                             std::optional<std::uint64_t> op_id, bool applied_now, Json remote_addr) {
  return make_envelope("net-dialed", base::write_json(NetDialed{conn_id, std::string(remote_id_hex), op_id,
                                                                applied_now, std::move(remote_addr)}));
}

Envelope net_stream_eof_envelope(std::uint64_t stream_id, std::uint64_t next_seq) {
  return make_envelope("net-stream-eof", base::write_json(NetStreamEof{stream_id, next_seq}));
}

Envelope net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq, base::ByteView bytes) {
  return make_envelope("net-stream-data", base::write_json(NetStreamData{stream_id, seq, b64_encode(bytes)}));
}

Envelope net_presence_envelope(NetPresenceEvent event) {
  return make_envelope("net-presence-event", base::write_json(event));
}

}  // namespace orv::ipc
