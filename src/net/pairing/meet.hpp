#pragma once
// The rendezvous meet: a member keeps a small endpoint, bound under the key of its subnet's
// current step, that answers every probe with the member's own address; a joiner that knows
// only the subnet's name dials the ids of the steps around its own and opens its pairing
// connection at the first address it is told. The meet finds an address and nothing more:
// the ceremony that follows proves knowledge of the code.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "net/endpoint.hpp"
#include "quic/endpoint.hpp"

namespace orv::net::pairing {

inline constexpr std::string_view MEET_ALPN = "orv-core/pair-meet/0";
inline constexpr std::string_view PAIR_ALPN = "orv-core/pair/0";
inline constexpr std::uint8_t MEET_PROBE_BYTE = 0x01;
inline constexpr std::size_t MEET_PROBE_LIMIT = 4096;
inline constexpr std::size_t MEET_REPLY_LIMIT = 4096;
inline constexpr std::chrono::seconds MEET_PROBE_TIMEOUT{7};
// How long an answered connection is kept for its prober's close. A prober that keeps its
// connection open (keep-alives defeat the idle timeout) must not keep the meet endpoint from
// answering anyone else.
inline constexpr std::chrono::seconds MEET_CLOSE_WAIT{10};
// A prober that connects and then opens no stream, or sends no probe, gives up its place
// after these bounds.
inline constexpr std::chrono::seconds MEET_STREAM_WAIT{5};
inline constexpr std::chrono::seconds MEET_PROBE_WAIT{5};
// Probe connections served at once per meet endpoint, from the handshake to the answer;
// further ones wait to be accepted.
inline constexpr std::size_t MEET_MAX_PROBERS = 16;
// Answered connections kept for their prober's close at once per meet endpoint; a newer one
// lets the oldest go.
inline constexpr std::size_t MEET_MAX_CLOSE_WAITS = 32;
// The prober's close once it has the answer.
inline constexpr std::uint64_t MEET_CLOSE_CODE = 0;
inline constexpr std::string_view MEET_CLOSE_REASON = "met";

// Kind other, "rendezvous meet: {the bind or connect error}".
base::Error meet_endpoint_error(const base::Error& endpoint);
// Kind other, "rendezvous meet protocol error: {text}".
base::Error meet_protocol_error(std::string_view text);

// Binds the meet endpoint of (subnet, step); the bind's own error is returned unchanged.
asio::awaitable<base::Result<quic::Endpoint>> meet_host(asio::any_io_executor ex, std::string subnet,
                                                        std::uint64_t step, RelayChoice relay,
                                                        bool no_address_lookup, BindMode bind);

// Answers one probe connection with `reply`, from accept to close.
asio::awaitable<base::Status> serve_meet_probe(quic::Endpoint meet, PeerAddress reply);
// Answers the probe of one connection attempt, from its handshake to its close: the two steps
// below, one after the other.
asio::awaitable<base::Status> answer_meet_probe(quic::Incoming incoming, PeerAddress reply);

// A connection that was given its answer, and how the answer's write ended.
struct MeetAnswer {
  quic::Connection conn;
  base::Status written;
};
// From the handshake to the answer: the answer and the end of the stream go out together.
asio::awaitable<base::Result<MeetAnswer>> give_meet_answer(quic::Incoming incoming, PeerAddress reply);
// Waits for the prober's close, at most MEET_CLOSE_WAIT, and judges the answer: a write cut
// short by the prober's "met" close counts as answered, since the prober closes so only once
// it has read the answer.
asio::awaitable<base::Status> await_meet_close(MeetAnswer answer);

// Serves probes on the meet endpoint, up to MEET_MAX_PROBERS connections at once until their
// answer, each reported through `on_served` as it ends, until the endpoint closes (the "meet
// endpoint closed" error) or the caller is cancelled. An answered connection gives up its
// place at once and waits for its prober's close among at most MEET_MAX_CLOSE_WAITS others,
// so probers that hold on after their answer delay nobody. Connections still in service when
// the serving ends are dropped unreported: a withdrawn endpoint is not a failure.
asio::awaitable<base::Error> serve_meet(quic::Endpoint meet, PeerAddress reply,
                                        std::function<void(const base::Status&)> on_served);

// One probe of a meet endpoint: the address it answered.
asio::awaitable<base::Result<PeerAddress>> meet_probe(quic::Endpoint endpoint, PeerAddress target);
// The same for an id alone (found through the machine-local lookup), bounded by 7 s.
asio::awaitable<base::Result<PeerAddress>> meet_probe_task(quic::Endpoint endpoint, quic::EndpointId id);

// Probes the step window of the subnet at once and opens a pairing connection at the first
// address found; otherwise the error of the probe that ended last.
asio::awaitable<base::Result<quic::Connection>> meet_join(quic::Endpoint endpoint, std::string subnet,
                                                          std::uint64_t step);

// Reply bytes: u32 big-endian length, then the address's JSON text.
base::Result<base::Bytes> encode_meet_reply(const PeerAddress& addr);

}  // namespace orv::net::pairing
