// The local-network lookup's messages: ids as DNS labels, queries and responses read back as
// written, and a table of hostile packets that the reader refuses or reads only as far as is
// safe. No network.

#include "quic/mdns_wire.hpp"

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <string>
#include <vector>

#include "quic_fixture.hpp"

namespace orv::quic::detail::mdns {
namespace {

using testing::fresh_key;

EndpointId some_id() { return endpoint_id_of(fresh_key()); }

// The parse result is dereferenced without a check, so pass only literals that parse.
IpAddr ip(const char* text) { return *parse_ip_addr(text); }

// Builds packets byte by byte, for the cases a writer of ours would never produce.
struct Packet {
  base::Bytes b;
  Packet& u8(unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  // Network byte order, high byte first: u16(0x8001) appends 80 and then 01, and u32 builds on it
  // in the same way.
  Packet& u16(unsigned v) { return u8(v >> 8).u8(v & 0xFF); }
  Packet& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
  // Writes 12 bytes, with the message id and the last two counts zero. The other counts are
  // written as given and not checked against what follows, which lets a case lie about them. The
  // first name starts at offset 12, hence the pointers to 12 below.
  Packet& header(unsigned flags, unsigned qd, unsigned an) {
    return u16(0).u16(flags).u16(qd).u16(an).u16(0).u16(0);
  }
  // A length byte and then the text, the form that name labels and TXT strings share. In a name
  // the length must stay below 64, because the top two bits of that byte mark a pointer.
  Packet& label(std::string_view s) {
    u8(static_cast<unsigned>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Packet& name(const EndpointId& id, std::string_view service = "_orv-quic") {
    return label(id_label(id)).label(service).label("_udp").label("local").u8(0);
  }
  Packet& txt(const EndpointId& id, std::uint32_t ttl, const std::vector<std::string>& strings) {
    name(id).u16(16).u16(0x8001).u32(ttl);
    std::size_t len = 0;
    for (auto& s : strings) len += 1 + s.size();
    u16(static_cast<unsigned>(len));
    for (auto& s : strings) label(s);
    return *this;
  }
};

TEST(MdnsWire, IdLabelRoundTripsAndFitsOneLabel) {
  for (int i = 0; i < 50; ++i) {
    auto id = some_id();
    auto label = id_label(id);
    // At 5 bits a character, 52 characters carry 260 bits, 4 more than the id has, and a DNS label
    // may hold up to 63.
    EXPECT_EQ(label.size(), 52u);
    EXPECT_EQ(id_from_label(label), id);
    std::string upper = label;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(id_from_label(upper), id) << "DNS names compare without case";
  }
  EXPECT_EQ(id_label(EndpointId{}), std::string(52, 'a'));
}

TEST(MdnsWire, IdLabelRefusesWhatNamesNoId) {
  const std::string good = id_label(some_id());
  std::string bad_char = good;
  bad_char[3] = '1';  // not in the alphabet
  std::string loose_bits = good;
  loose_bits.back() = 'b';  // the last character's 4 spare bits must be zero
  for (const auto& label : {good.substr(0, 51), good + "a", bad_char, loose_bits, std::string()})
    EXPECT_FALSE(id_from_label(label)) << label;
}

TEST(MdnsWire, QueryAndResponseReadBackAsWritten) {
  auto a = some_id(), b = some_id();
  std::vector<EndpointId> ids{a, b};
  auto q = parse(encode_query(ids));
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->response);
  EXPECT_EQ(q->questions, ids);
  EXPECT_TRUE(q->records.empty());

  Record r{a, 120, {ip("192.0.2.1:7777"), ip("[2001:db8::1]:7778")}};
  auto m = parse(encode_response(r));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->response);
  ASSERT_EQ(m->records.size(), 1u);
  EXPECT_EQ(m->records[0], r);

  // A TTL of 0 is how mDNS withdraws a record. The reader must still hand it over, without
  // addresses, or its caller could not learn of the goodbye.
  Record goodbye{a, 0, {}};
  auto g = parse(encode_response(goodbye));
  ASSERT_TRUE(g);
  ASSERT_EQ(g->records.size(), 1u);
  EXPECT_EQ(g->records[0], goodbye);
}

RC_GTEST_PROP(MdnsWire, ResponsesRoundTrip, ()) {
  EndpointId id;
  for (auto& b : id) b = *rc::gen::arbitrary<std::uint8_t>();
  // inRange leaves out its upper bound, so the + 1 lets a record be full. The ports below start at
  // 1 because the reader drops addresses with port 0.
  const auto count = *rc::gen::inRange<std::size_t>(0, MAX_RECORD_ADDRS + 1);
  Record r{id, *rc::gen::arbitrary<std::uint32_t>(), {}};
  for (std::size_t i = 0; i < count; ++i) {
    const auto port = *rc::gen::inRange<std::uint16_t>(1, 65535);
    IpAddr a =
        *rc::gen::arbitrary<bool>()
            ? IpAddr(asio::ip::address_v4(0xC0000200u + *rc::gen::inRange<std::uint32_t>(1, 255)), port)
            : IpAddr(asio::ip::make_address_v6("2001:db8::" + std::to_string(*rc::gen::inRange(1, 9999))),
                     port);
    if (std::find(r.addrs.begin(), r.addrs.end(), a) == r.addrs.end()) r.addrs.push_back(a);
  }
  auto m = parse(encode_response(r));
  RC_ASSERT(m.has_value());
  RC_ASSERT(m->records.size() == 1u);
  RC_ASSERT(m->records[0] == r);
}

// Arbitrary bytes never crash the reader, and what it keeps stays within its bounds.
RC_GTEST_PROP(MdnsWire, ArbitraryBytesStayWithinBounds, ()) {
  auto bytes = *rc::gen::container<base::Bytes>(rc::gen::arbitrary<std::uint8_t>());
  // Left random, these 4 + 4 bits would all be zero in about one packet of 256, and the rest would
  // be refused for their header alone. The size test keeps both writes inside the buffer.
  if (bytes.size() >= 12) bytes[2] &= 0x87, bytes[3] &= 0xF0;  // opcode and rcode 0, often
  auto m = parse(bytes);
  if (!m) return;
  RC_ASSERT(m->questions.size() <= MAX_QUESTIONS);
  RC_ASSERT(m->records.size() <= MAX_RECORDS);
  for (auto& r : m->records) RC_ASSERT(r.addrs.size() <= MAX_RECORD_ADDRS);
}

// The two counts are compared only for a readable packet, and addrs only when a record is kept, so
// refused cases leave them at 0.
struct HostileCase {
  const char* what;
  base::Bytes packet;
  bool readable;            // parse() yields a message
  std::size_t records = 0;  // records kept
  std::size_t addrs = 0;    // addresses of the first kept record
};

std::vector<HostileCase> hostile_cases() {
  const auto id = some_id();
  std::vector<HostileCase> cases;
  cases.push_back({"empty", {}, false});
  cases.push_back({"shorter than a header", Packet().u16(0).u16(0).b, false});
  cases.push_back({"header only", Packet().header(0x8400, 0, 0).b, true});
  base::Bytes huge = Packet().header(0x8400, 0, 0).b;
  huge.resize(MAX_PACKET + 1);
  cases.push_back({"longer than a packet may be", huge, false});
  cases.push_back({"opcode other than query", Packet().header(0x8400 | (2 << 11), 0, 0).b, false});
  cases.push_back({"error response code", Packet().header(0x8403, 0, 0).b, false});
  cases.push_back({"question cut short", Packet().header(0, 1, 0).label(id_label(id)).b, false});
  cases.push_back({"label past the end", Packet().header(0, 1, 0).u8(60).u8('a').b, false});
  // Compression: pointers to themselves, forwards, and in a loop.
  cases.push_back({"pointer to itself", Packet().header(0, 1, 0).u8(0xC0).u8(12).u16(16).u16(1).b, false});
  // Offset 14, just past the pointer, holds a valid empty name, so the refusal rests on the
  // direction of the jump and not on what it finds there.
  cases.push_back(
      {"pointer forwards", Packet().header(0, 1, 0).u8(0xC0).u8(14).u8(0).u16(16).u16(1).b, false});
  // The label "x" is at offset 12 and the pointer after it leads back there. Forbidding forward
  // jumps alone would not stop a reader from collecting "x" again and again.
  cases.push_back(
      {"pointer loop", Packet().header(0, 1, 0).label("x").u8(0xC0).u8(12).u16(16).u16(1).b, false});
  cases.push_back({"extended label type", Packet().header(0, 1, 0).u8(0x41).u8(0).u16(16).u16(1).b, false});
  {
    // A name of more than 255 bytes.
    Packet p;
    p.header(0, 1, 0);
    // Each label is legal by itself, but five of 61 bytes and the closing zero make 306.
    for (int i = 0; i < 5; ++i) p.label(std::string(60, 'a'));
    p.u8(0).u16(16).u16(1);
    cases.push_back({"name longer than 255", p.b, false});
  }
  {
    // A record whose data runs past the end.
    Packet p;
    p.header(0x8400, 0, 1).name(id).u16(16).u16(1).u32(120).u16(500).label("ip=192.0.2.1:1");
    cases.push_back({"record data past the end", p.b, false});
  }
  {
    // A TXT string longer than its record: what came before it is kept.
    Packet p;
    p.header(0x8400, 0, 1).name(id).u16(16).u16(1).u32(120).u16(18);
    p.label("ip=192.0.2.1:7777").u8(200);
    cases.push_back({"string past its record", p.b, true, 1, 1});
  }
  // Loopback, unspecified, multicast, link-local, broadcast and IPv4-mapped addresses are dropped,
  // and so is port 0. The record stays, with the one address that is left.
  cases.push_back({"addresses no peer can reach",
                   Packet()
                       .header(0x8400, 0, 1)
                       .txt(id, 120,
                            {"ip=127.0.0.1:1", "ip=[::1]:1", "ip=0.0.0.0:1", "ip=224.0.0.251:5353",
                             "ip=[fe80::1]:1", "ip=192.0.2.1:0", "ip=255.255.255.255:1", "ip=[ff02::fb]:5353",
                             "ip=[::ffff:192.0.2.1]:1", "ip=192.0.2.1:7777"})
                       .b,
                   true, 1, 1});
  // A bad string is skipped without giving up the record; the last one alone has the prefix, an
  // address and a port.
  cases.push_back(
      {"strings that are not addresses",
       Packet()
           .header(0x8400, 0, 1)
           .txt(id, 120, {"", "ip=", "ip=nonsense", "x=192.0.2.1:1", "ip=192.0.2.1", "ip=192.0.2.2:9"})
           .b,
       true, 1, 1});
  {
    std::vector<std::string> many;
    // The 20 addresses all differ, so the limit and not the removal of duplicates sets the count.
    // The loop has to make more than MAX_RECORD_ADDRS.
    for (int i = 1; i <= 20; ++i) many.push_back("ip=192.0.2." + std::to_string(i) + ":7777");
    cases.push_back({"too many addresses", Packet().header(0x8400, 0, 1).txt(id, 120, many).b, true, 1,
                     MAX_RECORD_ADDRS});
  }
  {
    Packet p;
    p.header(0x8400, 0, 40);
    // Each record takes 100 bytes (75 of name, 10 of fixed fields, 15 of data), 4012 with the
    // header. That must stay within MAX_PACKET, or the packet would be refused whole.
    for (int i = 0; i < 40; ++i) p.txt(some_id(), 120, {"ip=192.0.2.1:1"});
    cases.push_back({"too many records", p.b, true, MAX_RECORDS, 1});
  }
  cases.push_back({"a record without strings", Packet().header(0x8400, 0, 1).txt(id, 120, {}).b, true, 1, 0});
  {
    Packet p;
    // The record is well formed, its data one empty string, so the service name alone makes the
    // reader drop it while the message stays readable.
    p.header(0x8400, 0, 1).name(id, "_other").u16(16).u16(1).u32(120).u16(1).u8(0);
    cases.push_back({"a name not ours", p.b, true, 0});
  }
  {
    // The service name in capitals is the same name.
    Packet p;
    p.header(0x8400, 0, 1).label(id_label(id)).label("_ORV-QUIC").label("_UDP").label("LOCAL").u8(0);
    p.u16(16).u16(1).u32(120).u16(15).label("ip=192.0.2.1:1");
    cases.push_back({"name in capitals", p.b, true, 1, 1});
  }
  {
    // An answer whose name points back at the question's: ordinary compression.
    Packet p;
    p.header(0x8400, 1, 1).name(id).u16(16).u16(1);
    // The bytes 0xC0 and 12 point to the first byte after the header, where the question's name
    // begins. The class is a plain 1, without the top bit that txt() sets, and is accepted too.
    p.u8(0xC0).u8(12).u16(16).u16(1).u32(120).u16(15).label("ip=192.0.2.1:1");
    cases.push_back({"compressed answer name", p.b, true, 1, 1});
  }
  cases.push_back({"counts beyond the packet", Packet().header(0x8400, 65535, 65535).b, false});
  return cases;
}

TEST(MdnsWire, HostilePacketsAreRefusedOrReadWithinBounds) {
  for (const auto& c : hostile_cases()) {
    SCOPED_TRACE(c.what);
    auto m = parse(c.packet);
    // A mismatch leaves the test here, so the cases after it do not run; the trace names the one
    // that failed.
    ASSERT_EQ(m.has_value(), c.readable);
    if (!m) continue;
    ASSERT_EQ(m->records.size(), c.records);
    if (c.records > 0) EXPECT_EQ(m->records[0].addrs.size(), c.addrs);
  }
}

}  // namespace
}  // namespace orv::quic::detail::mdns
