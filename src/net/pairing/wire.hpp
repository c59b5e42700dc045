#pragma once
// The pairing wire: length-prefixed frames on one bidirectional stream, their binary
// encodings, the framed read and write, and the helpers both ceremonies share.
//
// A frame is a u32 big-endian body length (1..65536 accepted by the reader) and a body: one
// tag byte, then the frame's items. Items are big-endian integers, fixed-size byte strings,
// and fields (u32 length, at most 65536, then the bytes); texts are fields of valid UTF-8.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "net/byte_stream.hpp"
#include "net/pairing/error.hpp"
#include "net/pairing/totp.hpp"
#include "net/pairing/transcript.hpp"
#include "proto/identity.hpp"
#include "store/roster.hpp"

namespace orv::net::pairing {

inline constexpr std::size_t MAX_FRAME_LEN = 65536;
inline constexpr std::size_t MAX_FIELD_LEN = 65536;

enum class AbortReason : std::uint8_t {
  Busy = 1,
  RateLimited = 2,
  TotpWindow = 3,
  UnknownSubnet = 4,
  KeyExchangeFailed = 5,
  ConfirmRejected = 6,
};

struct Intro {
  std::string label;
  std::string machine_id;
  friend bool operator==(const Intro&, const Intro&) = default;
};

struct HelloFrame {
  std::string subnet;
  std::uint64_t step = 0;
  std::optional<Intro> intro;
  friend bool operator==(const HelloFrame&, const HelloFrame&) = default;
};
struct AnnounceFrame {
  std::uint64_t epoch = 0;
  friend bool operator==(const AnnounceFrame&, const AnnounceFrame&) = default;
};
struct Spake1Frame {
  base::Bytes msg;
  friend bool operator==(const Spake1Frame&, const Spake1Frame&) = default;
};
struct Spake2Frame {
  base::Bytes msg;
  Tag tag{};
  friend bool operator==(const Spake2Frame&, const Spake2Frame&) = default;
};
struct ConfirmFrame {
  Tag tag{};
  friend bool operator==(const ConfirmFrame&, const ConfirmFrame&) = default;
};
struct DoneFrame {
  bool accepted = false;
  friend bool operator==(const DoneFrame&, const DoneFrame&) = default;
};
struct SeedFrame {
  Seed seed{};
  std::uint64_t epoch = 0;
  store::RosterStore roster;  // members and tombstones carry an empty subnet
  friend bool operator==(const SeedFrame&, const SeedFrame&) = default;
};
struct AbortFrame {
  std::uint8_t reason = 0;
  std::uint64_t value = 0;
  friend bool operator==(const AbortFrame&, const AbortFrame&) = default;
};

// In record order; the wire tag is the index plus one, except Abort (last) whose tag is 0.
using PairFrame = std::variant<HelloFrame, AnnounceFrame, Spake1Frame, Spake2Frame, ConfirmFrame, DoneFrame,
                               SeedFrame, AbortFrame>;

// "Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done", "Seed", "Abort".
std::string_view frame_name(const PairFrame& frame);

base::Bytes encode_hello(std::string_view subnet, std::uint64_t step, const std::optional<Intro>& intro);
base::Bytes encode_announce(std::uint64_t epoch);
base::Bytes encode_spake1(base::ByteView msg);
base::Bytes encode_spake2(base::ByteView msg, const Tag& tag);
base::Bytes encode_confirm(const Tag& tag);
base::Bytes encode_done(bool accepted);
base::Bytes encode_seed(const Seed& seed, std::uint64_t epoch, const std::vector<store::RosterEntry>& members,
                        const std::vector<store::Tombstone>& tombstones);
base::Bytes encode_abort(std::uint8_t reason, std::uint64_t value);

base::Result<PairFrame> decode_frame(base::ByteView body);

base::Error abort_to_error(std::uint8_t reason, std::uint64_t value, std::string_view own_subnet);
// Protocol "expected {}, got {}".
base::Error unexpected_frame(std::string_view expected, const PairFrame& got);
// The peer's endpoint id as a public key; Protocol "invalid remote id: {}" otherwise.
base::Result<proto::PublicKey> peer_public_key(const proto::KeyBytes& remote_id);
// A connection's remote endpoint id as key bytes.
template <class Conn>
proto::KeyBytes remote_key_bytes(const Conn& conn) {
  proto::KeyBytes id{};
  const auto& remote = conn.remote_id();
  std::copy(remote.begin(), remote.end(), id.begin());
  return id;
}

// ---- framed transfer ----

asio::awaitable<base::Status> write_pairing_frame(net::ByteStream& stream, base::ByteView body);
asio::awaitable<base::Result<PairFrame>> read_pairing_frame(net::ByteStream& stream);

// Writes an Abort and then ends the send half; a failed write is returned and nothing is
// finished.
asio::awaitable<base::Status> send_abort(net::ByteStream& stream, std::uint8_t reason, std::uint64_t value);
asio::awaitable<base::Status> send_abort(net::ByteStream& stream, AbortReason reason, std::uint64_t value);

}  // namespace orv::net::pairing
