/*
 * Checks the pairing frames at two levels. Encoders build a body of one tag byte and big-endian
 * fields, decode_frame turns it back into one of eight frame types, and the tests compare exact
 * bytes, error texts and round trips. The stream tests put a four-byte length in front and send
 * the result through an in-memory pipe, folding each outcome into one string to compare.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"
#include "net/pairing/spake.hpp"
#include "net/pairing/wire.hpp"
#include "support/membership_streams.hpp"

namespace orv::net::pairing {
namespace {

using base::Bytes;

// Encoders return the body alone, so this adds the big-endian length that goes before it on a
// stream: a two-byte body gets 00000002.
Bytes framed(const Bytes& body) {
  Bytes out;
  const auto n = static_cast<std::uint32_t>(body.size());
  out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void put64(Bytes& b, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
// Kept apart from the encoders so that tests can build bodies an encoder does not offer, such as a
// hello with a label but no machine id.
void putf(Bytes& b, std::string_view s) {
  put32(b, static_cast<std::uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

std::string decode_error(const Bytes& body) {
  auto r = decode_frame(body);
  if (r.ok()) return "decoded " + std::string(frame_name(r.value()));
  return r.error().message;
}

template <class F>
F decoded(const Bytes& body) {
  // The EXPECT lines record a failure without stopping; if the frame is of another type, std::get
  // then throws and ends the test.
  auto r = decode_frame(body);
  EXPECT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(std::holds_alternative<F>(r.value()));
  return std::get<F>(r.value());
}

Tag tag_of(std::uint8_t fill) {
  Tag t;
  t.fill(fill);
  return t;
}

store::RosterEntry member(std::string key, std::optional<nlohmann::ordered_json> addr) {
  store::RosterEntry e;
  e.pubkey_hex = std::move(key);
  e.subnet = "lab";
  e.label = "desk";
  e.machine_id = "m1";
  e.address = std::move(addr);
  e.last_seen = "1700000000";
  e.lease_epoch = 4;
  return e;
}

const char* ADDR_JSON =
    R"({"id":"3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29","addrs":[{"Ip":"127.0.0.1:4433"},{"Relay":"https://relay.invalid/"}]})";

// Bytes written out by hand catch a change made to encoder and decoder together, which a round
// trip would miss.
TEST(PairingWire, ExactFrameBytes) {
  EXPECT_EQ(base::hex_encode(framed(encode_done(true))), "000000020601");
  EXPECT_EQ(base::hex_encode(framed(encode_done(false))), "000000020600");
  // Ten body bytes: tag 00, reason 02 and the value 17 as eight bytes.
  EXPECT_EQ(base::hex_encode(framed(encode_abort(2, 17))), "0000000a00020000000000000011");
  EXPECT_EQ(base::hex_encode(framed(encode_announce(5))),
            "000000090200000000000000"
            "05");
  EXPECT_EQ(base::hex_encode(framed(encode_hello("lab", 1, std::nullopt))),
            "000000100100000003"
            "6c6162"
            "0000000000000001");
  // The intro has no marker of its own: the body simply goes on with two length-prefixed texts.
  EXPECT_EQ(base::hex_encode(encode_hello("lab", 1, Intro{"pc", "id"})),
            "0100000003"
            "6c6162"
            "0000000000000001"
            "00000002"
            "7063"
            "00000002"
            "6964");
  EXPECT_EQ(base::hex_encode(encode_spake1(Bytes{0xaa, 0xbb})), "0300000002aabb");
  EXPECT_EQ(base::hex_encode(encode_spake2(Bytes{0xaa}, tag_of(0x11))),
            "0400000001aa" + std::string(64, '1'));
  EXPECT_EQ(base::hex_encode(encode_confirm(tag_of(0x22))), "05" + std::string(64, '2'));
  Seed seed;
  seed.fill(0x33);
  EXPECT_EQ(base::hex_encode(encode_seed(seed, 9, {}, {})), "07" + std::string(40, '3') +
                                                                "0000000000000009"
                                                                "00000000"
                                                                "00000000");
  store::Tombstone t{"ab", "lab", "st"};
  // The subnet "lab" appears in neither entry. The four zero bytes after the machine id are the
  // empty address, and the lease epoch 4 closes the member.
  EXPECT_EQ(base::hex_encode(encode_seed(seed, 9, {member("k", std::nullopt)}, {t})),
            "07" + std::string(40, '3') + "0000000000000009" + "00000001" + "000000016b" +
                "000000046465736b" + "000000026d31" + "00000000" + "0000000a31373030303030303030" +
                "0000000000000004" + "00000001" + "000000026162" + "000000027374");
}

TEST(PairingWire, DecodeErrors) {
  EXPECT_EQ(decode_error({}), "pairing wire protocol error: frame truncated");
  EXPECT_EQ(decode_error({8}), "pairing wire protocol error: unknown frame tag 8");
  EXPECT_EQ(decode_error({255}), "pairing wire protocol error: unknown frame tag 255");
  // Tag 0 is a known frame, so a lone 0 counts as truncated, not unknown. The next body ends after
  // three of the value's eight bytes.
  EXPECT_EQ(decode_error({0}), "pairing wire protocol error: frame truncated");
  EXPECT_EQ(decode_error({0, 1, 0, 0, 0}), "pairing wire protocol error: frame truncated");
  // Nothing follows the length 65537, so the expected text shows that the range is checked before
  // the bytes that remain.
  Bytes big{3};
  put32(big, 65537);
  EXPECT_EQ(decode_error(big), "pairing wire protocol error: field length out of range");
  Bytes short_field{3};
  put32(short_field, 5);
  short_field.push_back(1);
  EXPECT_EQ(decode_error(short_field), "pairing wire protocol error: frame truncated");

  Bytes bad_subnet{1};
  put32(bad_subnet, 1);
  bad_subnet.push_back(0xff);
  put64(bad_subnet, 1);
  EXPECT_EQ(decode_error(bad_subnet), "pairing wire protocol error: subnet name not utf-8");
  // Bytes after the epoch mean that an intro follows, so a label without a machine id is a
  // truncated frame, not a hello without intro.
  Bytes hello = encode_hello("lab", 1, std::nullopt);
  Bytes label_only = hello;
  putf(label_only, "pc");
  EXPECT_EQ(decode_error(label_only), "pairing wire protocol error: frame truncated");
  Bytes bad_label = hello;
  put32(bad_label, 1);
  bad_label.push_back(0xc3);
  putf(bad_label, "id");
  EXPECT_EQ(decode_error(bad_label), "pairing wire protocol error: intro label not utf-8");
  Bytes bad_mid = hello;
  putf(bad_mid, "pc");
  put32(bad_mid, 2);
  bad_mid.push_back(0xe2);
  bad_mid.push_back(0x28);
  EXPECT_EQ(decode_error(bad_mid), "pairing wire protocol error: intro machine id not utf-8");

  // Roster texts, each in turn made invalid.
  Seed seed{};
  const Bytes head = encode_seed(seed, 1, {}, {});
  // Builds a Seed body with one member and one tombstone. bad_at picks the text to spoil: 0 to 2
  // for pubkey, label and machine id, 3 for last_seen, 4 and 5 for the tombstone's key and stamp,
  // -1 for none.
  auto roster_with = [&](int bad_at, std::string_view addr) {
    // Keeps the tag, the 20-byte seed and the 8-byte epoch, and drops the two zero counts so that
    // new ones can follow.
    Bytes b(head.begin(), head.begin() + 1 + 20 + 8);
    put32(b, 1);
    const char* texts[] = {"k", "l", "m"};
    for (int i = 0; i < 3; ++i) {
      if (i == bad_at) {
        put32(b, 1);
        // 0x80 is a continuation byte with no lead byte before it; 0xfe, used further down, cannot
        // occur in UTF-8 at all.
        b.push_back(0x80);
      } else {
        putf(b, texts[i]);
      }
    }
    putf(b, addr);
    if (bad_at == 3) {
      put32(b, 1);
      b.push_back(0xfe);
    } else {
      putf(b, "seen");
    }
    put64(b, 2);
    put32(b, 1);
    if (bad_at == 4) {
      put32(b, 1);
      b.push_back(0xfe);
    } else {
      putf(b, "tk");
    }
    if (bad_at == 5) {
      put32(b, 1);
      b.push_back(0xfe);
    } else {
      putf(b, "ts");
    }
    return b;
  };
  EXPECT_EQ(decode_error(roster_with(0, "")), "pairing wire protocol error: roster pubkey not utf-8");
  EXPECT_EQ(decode_error(roster_with(1, "")), "pairing wire protocol error: roster label not utf-8");
  EXPECT_EQ(decode_error(roster_with(2, "")), "pairing wire protocol error: roster machine_id not utf-8");
  EXPECT_EQ(decode_error(roster_with(3, "")), "pairing wire protocol error: roster last_seen not utf-8");
  EXPECT_EQ(decode_error(roster_with(4, "")), "pairing wire protocol error: tombstone pubkey not utf-8");
  EXPECT_EQ(decode_error(roster_with(5, "")), "pairing wire protocol error: tombstone stamp not utf-8");
  EXPECT_EQ(decode_error(roster_with(-1, "not json")),
            "pairing wire protocol error: roster address not json");
  // An empty address means none, so it has to decode although empty text is not valid JSON.
  EXPECT_EQ(decode_error(roster_with(-1, "")), "decoded Seed");
  EXPECT_EQ(decode_error(roster_with(-1, ADDR_JSON)), "decoded Seed");

  // A count larger than the entries present runs out of bytes.
  Bytes too_many(head.begin(), head.begin() + 29);
  put32(too_many, 3);
  EXPECT_EQ(decode_error(too_many), "pairing wire protocol error: frame truncated");
}

TEST(PairingWire, DecodeEdges) {
  EXPECT_TRUE(decoded<Spake1Frame>(encode_spake1({})).msg.empty());
  auto h = decoded<HelloFrame>(encode_hello("", 7, std::nullopt));
  EXPECT_EQ(h.subnet, "");
  EXPECT_FALSE(h.intro.has_value());
  // The byte 2 counts as accepted too, so the decoder does not ask for exactly 1.
  EXPECT_TRUE(decoded<DoneFrame>(Bytes{6, 2}).accepted);
  EXPECT_FALSE(decoded<DoneFrame>(Bytes{6, 0}).accepted);
  Bytes confirm40 = encode_confirm(tag_of(1));
  // Seven filler bytes follow the 33 of a whole Confirm, and decoding ignores them.
  confirm40.resize(40, 9);
  EXPECT_EQ(decoded<ConfirmFrame>(confirm40).tag, tag_of(1));

  Seed seed;
  seed.fill(5);
  const Bytes full = encode_seed(seed, 3, {}, {});
  // A Seed may end right after its epoch: 1 + 20 + 8 = 29 bytes decode with an empty roster. The
  // encoder still writes both counts, which makes 37.
  auto no_roster = decoded<SeedFrame>(Bytes(full.begin(), full.begin() + 29));
  EXPECT_EQ(no_roster.seed, seed);
  EXPECT_EQ(no_roster.epoch, 3u);
  EXPECT_TRUE(no_roster.roster.members.empty());
  EXPECT_TRUE(no_roster.roster.tombstones.empty());
  EXPECT_EQ(full.size(), 29u + 8u);
}

TEST(PairingWire, EveryFrameRoundTrips) {
  EXPECT_EQ(decoded<HelloFrame>(encode_hello("lab", 99, Intro{"pc", "mid"})),
            (HelloFrame{"lab", 99, Intro{"pc", "mid"}}));
  EXPECT_EQ(decoded<HelloFrame>(encode_hello("lab", 99, std::nullopt)),
            (HelloFrame{"lab", 99, std::nullopt}));
  EXPECT_EQ(decoded<AnnounceFrame>(encode_announce(UINT64_MAX)).epoch, UINT64_MAX);
  EXPECT_EQ(decoded<Spake1Frame>(encode_spake1(Bytes(33, 7))).msg, Bytes(33, 7));
  EXPECT_EQ(decoded<Spake2Frame>(encode_spake2(Bytes(33, 8), tag_of(3))),
            (Spake2Frame{Bytes(33, 8), tag_of(3)}));
  EXPECT_EQ(decoded<ConfirmFrame>(encode_confirm(tag_of(4))).tag, tag_of(4));
  EXPECT_EQ(decoded<AbortFrame>(encode_abort(6, 0)), (AbortFrame{6, 0}));

  Seed seed;
  seed.fill(0x42);
  auto with_addr = member("aa", nlohmann::ordered_json::parse(ADDR_JSON));
  auto without = member("bb", std::nullopt);
  auto broken = member("cc", nlohmann::ordered_json{{"not", "an address"}});
  std::vector<store::Tombstone> tombs = {{"dd", "lab", "2024"}};
  auto f = decoded<SeedFrame>(encode_seed(seed, 12, {with_addr, without, broken}, tombs));
  EXPECT_EQ(f.seed, seed);
  EXPECT_EQ(f.epoch, 12u);
  ASSERT_EQ(f.roster.members.size(), 3u);
  // Entries arrive with an empty subnet because the frame does not carry it, so with_addr has its
  // own cleared before the comparison.
  for (auto& m : f.roster.members) EXPECT_EQ(m.subnet, "");
  EXPECT_EQ(f.roster.members[0].address, with_addr.address);
  EXPECT_FALSE(f.roster.members[1].address.has_value());
  EXPECT_FALSE(f.roster.members[2].address.has_value());  // not an address record: sent as none
  with_addr.subnet.clear();
  EXPECT_EQ(f.roster.members[0], with_addr);
  ASSERT_EQ(f.roster.tombstones.size(), 1u);
  EXPECT_EQ(f.roster.tombstones[0], (store::Tombstone{"dd", "", "2024"}));
}

TEST(PairingWire, ErrorTextsAndAbortMapping) {
  EXPECT_EQ(pairing_io_error("x").message, "pairing wire io: x");
  EXPECT_EQ(pairing_protocol_error("y").message, "pairing wire protocol error: y");
  EXPECT_EQ(pairing_refused(Refusal::busy()).message,
            "pairing refused: a pairing ceremony is already active for this subnet");
  EXPECT_EQ(pairing_totp_window().message, "pairing rejected: TOTP step outside the ±1 window");
  EXPECT_EQ(pairing_unknown_subnet("lab").message, "pairing rejected: unknown subnet lab");
  EXPECT_EQ(pairing_auth_error(spake_handshake_error("bad side")).message,
            "SPAKE2 handshake failed: bad side");

  EXPECT_EQ(abort_to_error(1, 0, "lab"), pairing_refused(Refusal::busy()));
  EXPECT_EQ(abort_to_error(2, 17, "lab"), pairing_refused(Refusal::rate_limited(17)));
  EXPECT_EQ(abort_to_error(2, 17, "lab").message, "pairing refused: pairing rate-limited — retry in 17s");
  EXPECT_EQ(abort_to_error(3, 0, "lab"), pairing_totp_window());
  // An abort carries only a reason and a number, so the subnet in the error comes from the
  // caller's argument; the 9 plays no part.
  EXPECT_EQ(abort_to_error(4, 9, "mine"), pairing_unknown_subnet("mine"));
  EXPECT_EQ(abort_to_error(5, 0, "lab"), pairing_auth_error(spake_confirm_failed()));
  EXPECT_EQ(abort_to_error(6, 0, "lab").message, "key confirmation failed — pairing aborted");
  // Known reasons run from 1 to 6, so these are the values on either side and the largest byte.
  EXPECT_EQ(abort_to_error(0, 0, "lab").message, "pairing wire protocol error: unknown abort reason 0");
  EXPECT_EQ(abort_to_error(7, 0, "lab").message, "pairing wire protocol error: unknown abort reason 7");
  EXPECT_EQ(abort_to_error(255, 0, "lab").message, "pairing wire protocol error: unknown abort reason 255");

  EXPECT_EQ(unexpected_frame("Seed", PairFrame(AbortFrame{})).message,
            "pairing wire protocol error: expected Seed, got Abort");
  const PairFrame frames[] = {HelloFrame{},   AnnounceFrame{}, Spake1Frame{}, Spake2Frame{},
                              ConfirmFrame{}, DoneFrame{},     SeedFrame{},   AbortFrame{}};
  std::string names;
  for (const auto& f : frames) names += std::string(frame_name(f)) + " ";
  EXPECT_EQ(names, "Hello Announce Spake1 Spake2 Confirm Done Seed Abort ");
}

TEST(PairingWire, PeerPublicKey) {
  proto::KeyBytes bad{};
  bool found = false;
  // Not every 32-byte value is a curve point, so this tries first bytes from 2 up, with the rest
  // zero, until the key parser refuses one. The loop stops before the next fill, which leaves the
  // refused value in bad.
  for (int b = 2; b < 256 && !found; ++b) {
    bad.fill(0);
    bad[0] = static_cast<std::uint8_t>(b);
    found = !proto::public_key_from_bytes(bad).ok();
  }
  ASSERT_TRUE(found);
  auto r = peer_public_key(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "pairing wire protocol error: invalid remote id: invalid ed25519 public key");
  auto k = proto::generate_signing_key();
  auto ok = peer_public_key(k.public_key.bytes);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), k.public_key);
}

// ---- framed transfer over the in-memory pipe ----

class PairingWireStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture owns the runtime so that it outlives the coroutines run on it. If an assertion
    // fails here, gtest skips the test body, so no test uses a null rt_.
    auto rt = base::Runtime::start("pair-wire-test", 2);
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(rt.value());
  }
  std::unique_ptr<base::Runtime> rt_;
};

using testsupport::PipeByteStream;
using namespace asio::experimental::awaitable_operators;

// Writes raw bytes into one end (then ends it when asked) while the other end reads a frame.
asio::awaitable<std::string> read_after(Bytes raw, bool finish) {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = testsupport::byte_stream_pair(ex);
  // Capturing by reference works because this coroutine's frame owns raw and both streams until
  // the joined await below ends.
  auto writer = [&]() -> asio::awaitable<base::Status> {
    auto st = co_await a.write_all(raw);
    // Ending the stream turns missing bytes into an early end; without it the reader would wait
    // for more until the deadline.
    if (finish) (void)co_await a.finish();
    co_return st;
  };
  // Both sides run together, so a large frame need not fit into the pipe before reading starts.
  // Errors come back as values, so a refused frame does not cancel the writer.
  auto [st, frame] = co_await (writer() && read_pairing_frame(b));
  if (!st.ok()) co_return "write failed: " + st.error().message;
  if (!frame.ok()) co_return frame.error().message;
  co_return "decoded " + std::string(frame_name(frame.value()));
}

std::string run(base::Runtime& rt, asio::awaitable<std::string> task) {
  // An empty result means that the deadline ran out, so a hang shows as a failed comparison.
  auto r = testsupport::run_with_deadline(rt, std::move(task));
  return r ? *r : std::string("deadline passed");
}

TEST_F(PairingWireStream, LengthLimits) {
  // Tag and length take 5 bytes, so 65531 message bytes give a body of exactly 65536, the largest
  // allowed.
  const Bytes max_body = encode_spake1(Bytes(65531, 1));
  ASSERT_EQ(max_body.size(), 65536u);
  EXPECT_EQ(run(*rt_, read_after(framed(max_body), false)), "decoded Spake1");
  // The length reads 0x00010001 = 65537 and is refused while the stream is open and no body was
  // sent, so the check comes before the body is read.
  EXPECT_EQ(run(*rt_, read_after(Bytes{0, 1, 0, 1}, false)),
            "pairing wire protocol error: frame length 65537 out of range");
  EXPECT_EQ(run(*rt_, read_after(Bytes{0, 0, 0, 0}, false)),
            "pairing wire protocol error: frame length 0 out of range");
  EXPECT_EQ(run(*rt_, read_after(Bytes{0, 0}, true)), "pairing wire io: read len: stream ended early");
  // The length promises 10 bytes and two arrive, so the error names the body and not the length.
  EXPECT_EQ(run(*rt_, read_after(Bytes{0, 0, 0, 10, 6, 1}, true)),
            "pairing wire io: read body: stream ended early");
  EXPECT_EQ(run(*rt_, read_after(framed(Bytes{9}), false)),
            "pairing wire protocol error: unknown frame tag 9");
}

asio::awaitable<std::string> abort_then_end() {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = testsupport::byte_stream_pair(ex);
  auto st = co_await send_abort(a, AbortReason::TotpWindow, 0);
  if (!st.ok()) co_return st.error().message;
  auto frame = co_await read_pairing_frame(b);
  if (!frame.ok() || !std::holds_alternative<AbortFrame>(frame.value())) co_return "no abort";
  const auto f = std::get<AbortFrame>(frame.value());
  // This read tells whether send_abort also ended the stream: if it had not, the wait would last
  // until the deadline.
  auto next = co_await read_pairing_frame(b);
  co_return std::to_string(f.reason) + "/" + std::to_string(f.value) + " then " +
      (next.ok() ? std::string("a frame") : next.error().message);
}

asio::awaitable<std::string> write_to_gone_reader() {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = testsupport::byte_stream_pair(ex);
  { auto drop = std::move(b.end().reader); }
  // The block above moves the pipe's read end into a local that is destroyed at once, so no reader
  // is left and the write has to fail.
  auto st = co_await write_pairing_frame(a, encode_done(true));
  // The first 28 characters are the fixed part, 17 for "pairing wire io: " and 11 for "write len:
  // ", which leaves the pipe's own wording out of the comparison.
  co_return st.ok() ? std::string("written") : st.error().message.substr(0, 28);
}

TEST_F(PairingWireStream, AbortFinishesTheSendHalf) {
  EXPECT_EQ(run(*rt_, abort_then_end()), "3/0 then pairing wire io: read len: stream ended early");
  EXPECT_EQ(run(*rt_, write_to_gone_reader()), "pairing wire io: write len: ");
}

}  // namespace
}  // namespace orv::net::pairing
