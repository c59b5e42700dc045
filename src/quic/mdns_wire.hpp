#pragma once
// Internal: the multicast-DNS messages of the local-network address lookup, and nothing more
// of DNS than they need. An endpoint is named "<id>._orv-quic._udp.local", where <id> is its
// 32-byte id in lowercase base32 without padding (52 characters, one DNS label), and its
// record is a TXT record whose strings are "ip=<socket address>" (the text form of
// ip_addr_text), one per address.
//
// Packets come from anyone on the network: the parser reads at most MAX_PACKET bytes, follows
// name compression only backwards and a bounded number of times, looks at a bounded number of
// questions and records, keeps only questions and TXT records under our service name, and keeps
// at most MAX_RECORD_ADDRS addresses of a record, each one a peer could reach (no loopback,
// unspecified, multicast or IPv6 link-local address, no port 0). Anything else is skipped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "quic/types.hpp"

namespace orv::quic::detail::mdns {

inline constexpr std::uint16_t PORT = 5353;
inline constexpr std::string_view GROUP_V4 = "224.0.0.251";
inline constexpr std::string_view GROUP_V6 = "ff02::fb";
inline constexpr std::string_view SERVICE = "_orv-quic._udp.local";

// What a packet may carry before the rest of it is ignored.
inline constexpr std::size_t MAX_PACKET = 9000;
inline constexpr std::size_t MAX_QUESTIONS = 16;
inline constexpr std::size_t MAX_RECORDS = 32;
inline constexpr std::size_t MAX_RECORD_ADDRS = 8;

// The base32 label of an id (52 lowercase characters) and back (either case).
std::string id_label(const EndpointId& id);
std::optional<EndpointId> id_from_label(std::string_view label);

// One endpoint's record: its addresses for `ttl` seconds (0: withdrawn).
struct Record {
  EndpointId id{};
  std::uint32_t ttl = 0;
  std::vector<IpAddr> addrs;
  friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
  bool response = false;
  std::vector<EndpointId> questions;  // ids asked for
  std::vector<Record> records;        // records given
};

// A query for the records of `ids` (at most MAX_QUESTIONS are written).
base::Bytes encode_query(const std::vector<EndpointId>& ids);
// An unsolicited response carrying one record (at most MAX_RECORD_ADDRS addresses written).
base::Bytes encode_response(const Record& record);
// What a received packet holds for us; nullopt when it is not a well-formed DNS message as far
// as it was read.
std::optional<Message> parse(base::ByteView packet);

// True for an address a record may carry.
bool advertisable(const IpAddr& addr);

}  // namespace orv::quic::detail::mdns
