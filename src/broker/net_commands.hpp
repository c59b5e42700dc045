#pragma once
// The broker's network commands and the release of a connection's network subscriptions.
//
// Each handler takes the network host from the broker's slot at its own step. A broker bound
// without a network host answers "net-status" with `enabled` false, "net-dial",
// "net-dial-loopback" and "pair-join" with "net disabled: this broker was bound without a network
// host", and the five stream and presence commands with "net disabled".

#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "broker/dispatch.hpp"
#include "ipc/msg.hpp"

namespace orv::nethost {
class NetHost;
}  // namespace orv::nethost

namespace orv::broker {

inline constexpr std::string_view NET_DISABLED_NO_HOST =
    "net disabled: this broker was bound without a network host";
inline constexpr std::string_view NET_DISABLED = "net disabled";

HandlerResult handle_net_status(Broker& broker, const ipc::Envelope& command,
                                const ipc::ConnWriterHandle& writer);
HandlerResult handle_net_dial(Broker& broker, const ipc::Envelope& command,
                              const ipc::ConnWriterHandle& writer);
HandlerResult handle_net_dial_loopback(Broker& broker, const ipc::Envelope& command,
                                       const ipc::ConnWriterHandle& writer);
HandlerResult handle_pair_join(Broker& broker, const ipc::Envelope& command,
                               const ipc::ConnWriterHandle& writer);
HandlerResult handle_net_stream_open(Broker& broker, const ipc::Envelope& command,
                                     const ipc::ConnWriterHandle& writer);
// The checks "net-stream-send" passes before its host is looked for: its payload, then its
// base64.
base::Status check_net_stream_send(const ipc::Envelope& command, std::string_view kind);
HandlerResult handle_net_stream_send(Broker& broker, const ipc::Envelope& command,
                                     const ipc::ConnWriterHandle& writer);
// The same once the data is decoded: the request's fields but its base64 text, and the bytes.
HandlerResult run_net_stream_send(Broker& broker, const ipc::NetStreamSendReq& req, base::Bytes bytes,
                                  const ipc::ConnWriterHandle& writer);
HandlerResult handle_net_streams(Broker& broker, const ipc::Envelope& command,
                                 const ipc::ConnWriterHandle& writer);
// Success carries the stream id, which the connection loop records for its clean-up.
HandlerResult handle_net_stream_subscribe(Broker& broker, const ipc::Envelope& command,
                                          const ipc::ConnWriterHandle& writer);
HandlerResult handle_net_presence_subscribe(Broker& broker, const ipc::Envelope& command,
                                            const ipc::ConnWriterHandle& writer);

// Connection clean-up, called only when the broker holds a network host, after the sessions
// are detached and with no broker lock held: unsubscribes `writer` from each stream it
// subscribed (in order, repeats included) and, when `presence` is set, from the presence feed.
// A stream or feed that another connection has taken over since keeps its new subscriber.
void release_net_subscriptions(nethost::NetHost& host, const ipc::ConnWriterHandle& writer,
                               std::span<const std::uint64_t> streams, bool presence);

}  // namespace orv::broker
