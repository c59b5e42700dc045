#include "ipc/brain.hpp"

#include <utility>

#include "base/base64.hpp"
#include "base/diag.hpp"
#include "ipc/codec.hpp"
#include "ipc/output_frame.hpp"
#include "ipc/transport.hpp"

namespace orv::daemon {

base::Result<BrainClient> BrainClient::connect(std::string_view socket_name, std::uint64_t word) {
  ORV_TRY_ASSIGN(auto stream, transport::connect(socket_name));
  ORV_TRY(send_hello(stream, Role::brain));
  return BrainClient(std::move(stream), word);
}

base::Status BrainClient::send_request(std::string_view kind, base::Json payload) {
  return write_frame(conn_, make_envelope(std::string(kind), std::move(payload)));
}

base::Result<Envelope> BrainClient::read_envelope(Deadline) { return read_frame(conn_); }

BrainClient::Deadline BrainClient::reply_deadline() const {
  if (!reply_timeout_) return std::nullopt;
  return Clock::now() + *reply_timeout_;
}

std::optional<std::uint64_t> BrainClient::stream_cursor(std::uint64_t stream_id) const {
  auto it = stream_cursors_.find(stream_id);
  if (it == stream_cursors_.end()) return std::nullopt;
  return it->second;
}

base::Status BrainClient::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
  return conn_.set_receive_timeout(timeout);
}

template <class T, class Pick>
base::Result<T> BrainClient::wait_for(Deadline deadline, Pick&& pick) {
  for (;;) {
    ORV_TRY_ASSIGN(auto event, next_event_until(deadline));
    if (const auto* error = event.get<base::Error>()) return *error;
    if (std::optional<T> found = pick(event)) return std::move(*found);
  }
}

base::Result<NetStatusReply> BrainClient::net_status() {
  ORV_TRY(send_request("net-status", nullptr));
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

base::Result<NetStreamOpened> BrainClient::net_stream_open(std::uint64_t conn_id, std::optional<std::uint64_t> op_id) {
  ORV_TRY(send_request("net-stream-open", base::write_json(NetStreamOpenReq{conn_id, op_id})));
  return wait_for<NetStreamOpened>(reply_deadline(), [](const BrainEvent& e) -> std::optional<NetStreamOpened> {
    if (const auto* reply = e.get<NetStreamOpened>()) return *reply;
    return std::nullopt;
  });
}

base::Result<std::optional<NetSent>> BrainClient::net_stream_send(std::uint64_t stream_id, base::ByteView bytes,
                                                                  std::optional<std::uint64_t> op_id, bool finish) {
  // Built in place: the chunk's base64 goes straight into the frame, with no text or JSON value
  // in between (the request is the brain's largest, and the most frequent on a busy stream).
  ORV_TRY_ASSIGN(base::Bytes frame, encode_stream_send_frame(stream_id, bytes, op_id, finish));
  ORV_TRY(write_encoded_frame(conn_, frame));
  if (!op_id) return std::optional<NetSent>{};
  auto deadline = reply_deadline();
  ORV_TRY_ASSIGN(auto sent, wait_for<NetSent>(deadline, [&](const BrainEvent& e) -> std::optional<NetSent> {
                   if (const auto* reply = e.get<NetSent>(); reply && reply->op_id == *op_id) return *reply;
                   return std::nullopt;
                 }));
  return std::optional<NetSent>(std::move(sent));
}

base::Status BrainClient::net_stream_subscribe(std::uint64_t stream_id, std::uint64_t from_seq) {
  stream_cursors_[stream_id] = from_seq;
  return send_request("net-stream-subscribe", base::write_json(NetStreamSubscribeReq{stream_id, from_seq}));
}

}  // namespace orv::daemon
