/*
 * Converts pairing messages to and from bytes and moves them over a stream as frames: a big-endian
 * u32 length, then a body of one tag byte and its fields. The encode functions build bodies for
 * write_pairing_frame; read_pairing_frame checks the length, reads the body and passes it to
 * decode_frame, which walks it with Reader and stops at the first error. Encoders and decoder
 * spell out the field order separately, so a change to one needs the same change in the other. The
 * remaining functions turn aborts, unexpected frames and bad keys into pairing errors.
 */
#include "net/pairing/wire.hpp"

#include <limits>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "net/mesh/byte_cursor.hpp"
#include "net/pairing/spake.hpp"
#include "quic/addr_json.hpp"

namespace orv::net::pairing {

namespace {

// Wire values, independent of the PairFrame alternative order: Abort is 0 here but index 7 in
// frame_name.
constexpr std::uint8_t TAG_ABORT = 0;
constexpr std::uint8_t TAG_HELLO = 1;
constexpr std::uint8_t TAG_ANNOUNCE = 2;
constexpr std::uint8_t TAG_SPAKE1 = 3;
constexpr std::uint8_t TAG_SPAKE2 = 4;
constexpr std::uint8_t TAG_CONFIRM = 5;
constexpr std::uint8_t TAG_DONE = 6;
constexpr std::uint8_t TAG_SEED = 7;

// The writer checks no bound: the length is taken modulo 2^32, and an oversized field is
// refused by the peer's reader.
void put_field(base::Bytes& out, base::ByteView bytes) {
  mesh::put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  mesh::put_bytes(out, bytes);
}
void put_text(base::Bytes& out, std::string_view text) { put_field(out, base::as_bytes(text)); }

// Walks the body; every read past the end is "frame truncated".
class Reader {
 public:
  explicit Reader(base::ByteView bytes) : bytes_(bytes) {}

  // Returns a view into the frame body, not a copy, so the result is valid only while that body
  // lives.
  base::Result<base::ByteView> take(std::size_t n) {
    // pos_ never exceeds the size, so the subtraction cannot wrap, while pos_ + n might. With 10
    // bytes and pos_ at 8, take(3) fails because 3 > 2, and pos_ stays at 8.
    if (n > bytes_.size() - pos_) return pairing_protocol_error("frame truncated");
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  base::Result<std::uint8_t> byte() {
    auto b = take(1);
    if (!b) return std::move(b).error();
    return b.value()[0];
  }
  base::Result<std::uint32_t> u32() {
    auto b = take(4);
    if (!b) return std::move(b).error();
    const auto& v = b.value();
    return (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) |
           std::uint32_t{v[3]};
  }
  base::Result<std::uint64_t> u64() {
    auto b = take(8);
    if (!b) return std::move(b).error();
    std::uint64_t v = 0;
    // Earlier bytes move up eight bits each round, so the first is the most significant: six zero
    // bytes, then 01 02, give 258.
    for (auto c : b.value()) v = (v << 8) | c;
    return v;
  }
  // Reads N raw bytes with no length in front, matching values the encoders write with put_bytes,
  // such as tags and the seed.
  template <std::size_t N>
  base::Result<std::array<std::uint8_t, N>> fixed() {
    auto b = take(N);
    if (!b) return std::move(b).error();
    std::array<std::uint8_t, N> out{};
    std::copy(b.value().begin(), b.value().end(), out.begin());
    return out;
  }
  base::Result<base::ByteView> field() {
    auto len = u32();
    if (!len) return std::move(len).error();
    // Tested before take, so an oversized claim gets its own error even when the bytes are not
    // there.
    if (len.value() > MAX_FIELD_LEN) return pairing_protocol_error("field length out of range");
    return take(len.value());
  }
  // A field of UTF-8; `bad_text` is the whole error text for invalid bytes.
  base::Result<std::string> text(std::string_view bad_text) {
    auto f = field();
    if (!f) return std::move(f).error();
    if (!base::is_valid_utf8(base::as_text(f.value()))) return pairing_protocol_error(std::string(bad_text));
    return std::string(base::as_text(f.value()));
  }
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  base::ByteView bytes_;
  std::size_t pos_ = 0;
};

// The member's address as wire JSON, or nothing when it has none or it is not a valid
// address record.
std::string address_text(const store::RosterEntry& member) {
  if (!member.address || member.address->is_null()) return {};
  auto addr = quic::addr_from_json(*member.address);
  // An address that fails to parse becomes empty text, which decode_roster reads as no address, so
  // one bad record does not stop the whole Seed frame from being sent.
  if (!addr.ok()) return {};
  auto text = base::dump_json(quic::addr_to_json(addr.value()));
  return text.ok() ? std::move(text).value() : std::string();
}

base::Result<store::RosterStore> decode_roster(Reader& r) {
  store::RosterStore roster;
  ORV_TRY_ASSIGN(const std::uint32_t members, r.u32());
  // The peer's count serves only as a loop bound; no memory is reserved from it. An entry takes at
  // least 28 bytes (five length prefixes and a u64), so an inflated count ends in "frame
  // truncated" once the body runs out.
  for (std::uint32_t i = 0; i < members; ++i) {
    store::RosterEntry e;
    ORV_TRY_ASSIGN(e.pubkey_hex, r.text("roster pubkey not utf-8"));
    ORV_TRY_ASSIGN(e.label, r.text("roster label not utf-8"));
    ORV_TRY_ASSIGN(e.machine_id, r.text("roster machine_id not utf-8"));
    ORV_TRY_ASSIGN(const base::ByteView addr, r.field());
    if (!addr.empty()) {
      auto parsed = quic::addr_from_json_text(base::as_text(addr));
      // Only an empty field means no address. Text that does not parse rejects the whole frame,
      // unlike on the sending side, which leaves such an address out.
      if (!parsed.ok()) return pairing_protocol_error("roster address not json");
      e.address = quic::addr_to_json(parsed.value());
    }
    ORV_TRY_ASSIGN(e.last_seen, r.text("roster last_seen not utf-8"));
    ORV_TRY_ASSIGN(e.lease_epoch, r.u64());
    roster.members.push_back(std::move(e));
  }
  ORV_TRY_ASSIGN(const std::uint32_t tombstones, r.u32());
  for (std::uint32_t i = 0; i < tombstones; ++i) {
    store::Tombstone t;
    ORV_TRY_ASSIGN(t.pubkey_hex, r.text("tombstone pubkey not utf-8"));
    ORV_TRY_ASSIGN(t.stamp, r.text("tombstone stamp not utf-8"));
    roster.tombstones.push_back(std::move(t));
  }
  return roster;
}

base::Result<PairFrame> decode_body(Reader& r, std::uint8_t tag) {
  switch (tag) {
    case TAG_ABORT: {
      AbortFrame f;
      ORV_TRY_ASSIGN(f.reason, r.byte());
      ORV_TRY_ASSIGN(f.value, r.u64());
      return PairFrame(f);
    }
    case TAG_HELLO: {
      HelloFrame f;
      ORV_TRY_ASSIGN(f.subnet, r.text("subnet name not utf-8"));
      ORV_TRY_ASSIGN(f.step, r.u64());
      // No flag marks the intro: any byte left after the step means it follows. Both texts must
      // then be complete, so a single stray byte here fails as truncated instead of being ignored.
      if (r.remaining() > 0) {
        Intro intro;
        ORV_TRY_ASSIGN(intro.label, r.text("intro label not utf-8"));
        ORV_TRY_ASSIGN(intro.machine_id, r.text("intro machine id not utf-8"));
        f.intro = std::move(intro);
      }
      return PairFrame(std::move(f));
    }
    case TAG_ANNOUNCE: {
      AnnounceFrame f;
      ORV_TRY_ASSIGN(f.epoch, r.u64());
      return PairFrame(f);
    }
    case TAG_SPAKE1: {
      ORV_TRY_ASSIGN(const base::ByteView msg, r.field());
      // The view points into a body that read_pairing_frame releases on return, so the frame needs
      // its own copy.
      return PairFrame(Spake1Frame{base::Bytes(msg.begin(), msg.end())});
    }
    case TAG_SPAKE2: {
      Spake2Frame f;
      ORV_TRY_ASSIGN(const base::ByteView msg, r.field());
      f.msg.assign(msg.begin(), msg.end());
      ORV_TRY_ASSIGN(f.tag, r.fixed<TAG_LEN>());
      return PairFrame(std::move(f));
    }
    case TAG_CONFIRM: {
      ConfirmFrame f;
      ORV_TRY_ASSIGN(f.tag, r.fixed<TAG_LEN>());
      return PairFrame(f);
    }
    case TAG_DONE: {
      ORV_TRY_ASSIGN(const std::uint8_t b, r.byte());
      // Any nonzero byte counts as accepted, although encode_done writes only 0 or 1.
      return PairFrame(DoneFrame{b != 0});
    }
    case TAG_SEED: {
      SeedFrame f;
      ORV_TRY_ASSIGN(f.seed, r.fixed<TOTP_SEED_LEN>());
      ORV_TRY_ASSIGN(f.epoch, r.u64());
      // A frame that ends after the epoch is valid and leaves f.roster at its initial value.
      // encode_seed writes both counts even for empty lists, so its frames do enter this branch.
      if (r.remaining() > 0) {
        ORV_TRY_ASSIGN(f.roster, decode_roster(r));
      }
      return PairFrame(std::move(f));
    }
    default:
      return pairing_protocol_error("unknown frame tag " + std::to_string(tag));
  }
}

}  // namespace

std::string_view frame_name(const PairFrame& frame) {
  // index() selects the name, so this list must follow the order of the PairFrame alternatives.
  static constexpr std::string_view NAMES[] = {"Hello",   "Announce", "Spake1", "Spake2",
                                               "Confirm", "Done",     "Seed",   "Abort"};
  return NAMES[frame.index()];
}

base::Bytes encode_hello(std::string_view subnet, std::uint64_t step, const std::optional<Intro>& intro) {
  base::Bytes out{TAG_HELLO};
  put_text(out, subnet);
  mesh::put_u64(out, step);
  // A missing intro adds nothing, while one with two empty strings still adds eight bytes of
  // lengths, so the decoder can tell them apart.
  if (intro) {
    put_text(out, intro->label);
    put_text(out, intro->machine_id);
  }
  return out;
}

base::Bytes encode_announce(std::uint64_t epoch) {
  base::Bytes out{TAG_ANNOUNCE};
  mesh::put_u64(out, epoch);
  return out;
}

base::Bytes encode_spake1(base::ByteView msg) {
  base::Bytes out{TAG_SPAKE1};
  put_field(out, msg);
  return out;
}

base::Bytes encode_spake2(base::ByteView msg, const Tag& tag) {
  base::Bytes out{TAG_SPAKE2};
  put_field(out, msg);
  mesh::put_bytes(out, tag);
  return out;
}

base::Bytes encode_confirm(const Tag& tag) {
  base::Bytes out{TAG_CONFIRM};
  mesh::put_bytes(out, tag);
  return out;
}

base::Bytes encode_done(bool accepted) {
  return base::Bytes{TAG_DONE, static_cast<std::uint8_t>(accepted ? 1 : 0)};
}

base::Bytes encode_seed(const Seed& seed, std::uint64_t epoch, const std::vector<store::RosterEntry>& members,
                        const std::vector<store::Tombstone>& tombstones) {
  base::Bytes out{TAG_SEED};
  mesh::put_bytes(out, seed);
  mesh::put_u64(out, epoch);
  mesh::put_u32(out, static_cast<std::uint32_t>(members.size()));
  for (const auto& m : members) {
    put_text(out, m.pubkey_hex);
    put_text(out, m.label);
    put_text(out, m.machine_id);
    // A member without an address still gets a zero length here, which keeps the fields after it
    // in their expected places.
    put_text(out, address_text(m));
    put_text(out, m.last_seen);
    mesh::put_u64(out, m.lease_epoch);
  }
  mesh::put_u32(out, static_cast<std::uint32_t>(tombstones.size()));
  for (const auto& t : tombstones) {
    put_text(out, t.pubkey_hex);
    put_text(out, t.stamp);
  }
  return out;
}

// The value is written for every reason because decode_body requires it, though abort_to_error
// uses it only for RateLimited.
base::Bytes encode_abort(std::uint8_t reason, std::uint64_t value) {
  base::Bytes out{TAG_ABORT, reason};
  mesh::put_u64(out, value);
  return out;
}

base::Result<PairFrame> decode_frame(base::ByteView body) {
  Reader r(body);
  ORV_TRY_ASSIGN(const std::uint8_t tag, r.byte());
  // Bytes after a complete frame are ignored.
  return decode_body(r, tag);
}

base::Error abort_to_error(std::uint8_t reason, std::uint64_t value, std::string_view own_subnet) {
  switch (reason) {
    case static_cast<std::uint8_t>(AbortReason::Busy):
      return pairing_refused(Refusal::busy());
    case static_cast<std::uint8_t>(AbortReason::RateLimited):
      return pairing_refused(Refusal::rate_limited(value));
    case static_cast<std::uint8_t>(AbortReason::TotpWindow):
      return pairing_totp_window();
    case static_cast<std::uint8_t>(AbortReason::UnknownSubnet):
      // The abort frame carries no subnet name, so the error uses the one the caller passes in.
      return pairing_unknown_subnet(std::string(own_subnet));
    // Both reasons give the same confirmation error, so the caller cannot tell from it which of
    // the two the peer sent.
    case static_cast<std::uint8_t>(AbortReason::KeyExchangeFailed):
    case static_cast<std::uint8_t>(AbortReason::ConfirmRejected):
      return pairing_auth_error(spake_confirm_failed());
    default:
      return pairing_protocol_error("unknown abort reason " + std::to_string(reason));
  }
}

base::Error unexpected_frame(std::string_view expected, const PairFrame& got) {
  return pairing_protocol_error("expected " + std::string(expected) + ", got " +
                                std::string(frame_name(got)));
}

base::Result<proto::PublicKey> peer_public_key(const proto::KeyBytes& remote_id) {
  auto key = proto::public_key_from_bytes(remote_id);
  if (!key.ok()) return pairing_protocol_error("invalid remote id: " + key.error().message);
  return key.value();
}

// The body must hold 1 to MAX_FRAME_LEN bytes, or the peer's reader refuses it. Length and body go
// out in two writes, so calls on one stream must not overlap, or their frames could mix.
asio::awaitable<base::Status> write_pairing_frame(net::ByteStream& stream, base::ByteView body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  // Most significant byte first: a body of 300 bytes is announced as 00 00 01 2C.
  const std::array<std::uint8_t, 4> len = {static_cast<std::uint8_t>(n >> 24),
                                           static_cast<std::uint8_t>(n >> 16),
                                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  if (auto st = co_await stream.write_all(base::ByteView(len.data(), len.size())); !st.ok()) {
    co_return pairing_io_error("write len: " + st.error().message);
  }
  if (auto st = co_await stream.write_all(body); !st.ok()) {
    co_return pairing_io_error("write body: " + st.error().message);
  }
  co_return base::ok();
}

asio::awaitable<base::Result<PairFrame>> read_pairing_frame(net::ByteStream& stream) {
  auto len = co_await stream.read_exact(4);
  if (!len.ok()) co_return pairing_io_error("read len: " + len.error().message);
  const auto& l = len.value();
  const std::uint32_t n = (std::uint32_t{l[0]} << 24) | (std::uint32_t{l[1]} << 16) |
                          (std::uint32_t{l[2]} << 8) | std::uint32_t{l[3]};
  // Checked before the body is read, so a bad length never starts a large read. Zero is refused
  // because a body needs at least its tag byte. The stream is then no longer at a frame boundary,
  // so no further frame can be read from it.
  if (n == 0 || n > MAX_FRAME_LEN) {
    co_return pairing_protocol_error("frame length " + std::to_string(n) + " out of range");
  }
  auto body = co_await stream.read_exact(n);
  if (!body.ok()) co_return pairing_io_error("read body: " + body.error().message);
  co_return decode_frame(body.value());
}

// Finishes the send half after the frame, so this must be the last thing written to the stream.
// The result of finish is dropped: once the frame is written, the abort counts as sent. If the
// write fails, finish is not called and the write error is returned.
asio::awaitable<base::Status> send_abort(net::ByteStream& stream, std::uint8_t reason, std::uint64_t value) {
  const auto body = encode_abort(reason, value);
  if (auto st = co_await write_pairing_frame(stream, body); !st.ok()) co_return std::move(st).error();
  (void)co_await stream.finish();
  co_return base::ok();
}

asio::awaitable<base::Status> send_abort(net::ByteStream& stream, AbortReason reason, std::uint64_t value) {
  co_return co_await send_abort(stream, static_cast<std::uint8_t>(reason), value);
}

}  // namespace orv::net::pairing
