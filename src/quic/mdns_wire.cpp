/*
 * Writes and reads the few DNS messages the lookup uses. Encoding goes through Writer, which
 * appends big-endian fields to a buffer; parsing goes through Reader, which walks a received
 * packet with bounds checks and remembers the first failure. parse() reads each question and
 * record in full, even those it drops, because the next one is found only by getting past the
 * current one. id_label() and id_from_label() turn ids into the first label of a name and back,
 * and both directions share them.
 */
#include "quic/mdns_wire.hpp"

#include <algorithm>
#include <array>

namespace orv::quic::detail::mdns {

namespace {

constexpr std::string_view BASE32 = "abcdefghijklmnopqrstuvwxyz234567";
// 32 bytes are 256 bits; at 5 bits a character that takes 52 characters, the last one only partly
// used.
constexpr std::size_t LABEL_CHARS = 52;
constexpr std::uint16_t TYPE_TXT = 16;
constexpr std::uint16_t TYPE_ANY = 255;
constexpr std::uint16_t CLASS_IN = 1;
constexpr std::uint16_t CACHE_FLUSH = 0x8000;
constexpr std::uint16_t FLAG_RESPONSE = 0x8000;
constexpr std::uint16_t FLAG_AUTHORITATIVE = 0x0400;
constexpr std::size_t HEADER = 12;
// A name is at most 255 bytes on the wire; compression may be followed this many times.
constexpr std::size_t MAX_NAME = 255;
constexpr int MAX_JUMPS = 16;
// Entries read (and skipped when they are not ours) before the rest of a packet is ignored.
constexpr std::size_t MAX_READ_ENTRIES = 64;
constexpr std::string_view ADDR_PREFIX = "ip=";

// The labels of our service name after the id label.
constexpr std::array<std::string_view, 3> SERVICE_LABELS = {"_orv-quic", "_udp", "local"};

// Plain ASCII folding, independent of the locale, as DNS compares names.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_label(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

class Writer {
 public:
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  // The length goes into a single byte, so a string must be under 256 bytes, and under 64 when it
  // is a label, since larger values mark pointers.
  void text(std::string_view s) {
    out_.push_back(static_cast<std::uint8_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void name(const EndpointId& id) {
    text(id_label(id));
    for (auto label : SERVICE_LABELS) text(label);
    out_.push_back(0);
  }
  std::size_t size() const { return out_.size(); }
  void put_u16_at(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }
  base::Bytes take() { return std::move(out_); }

 private:
  base::Bytes out_;
};

void header(Writer& w, std::uint16_t flags, std::uint16_t questions, std::uint16_t answers) {
  w.u16(0);  // multicast DNS messages carry id 0
  w.u16(flags);
  w.u16(questions);
  w.u16(answers);
  w.u16(0);
  w.u16(0);
}

// Failure sticks: after it u16() and u32() return 0 and skip() does nothing, so a caller may read
// several fields and test ok() once before using them.
class Reader {
 public:
  explicit Reader(base::ByteView p) : p_(p) {}
  bool ok() const { return ok_; }
  std::size_t pos() const { return pos_; }
  std::uint16_t u16() {
    if (!need(2)) return 0;
    auto v = static_cast<std::uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() {
    // Read in its own statement because the operands of | have no fixed order; the high half comes
    // first on the wire.
    std::uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  void skip(std::size_t n) {
    if (need(n)) pos_ += n;
  }
  // A name's labels (at most MAX_NAME bytes in all), following compression pointers that
  // point before every byte of the name read so far: each jump goes strictly backwards, so
  // a name always ends.
  std::vector<std::string_view> name() {
    std::vector<std::string_view> labels;
    std::size_t cur = pos_;
    std::size_t lowest = pos_;
    std::optional<std::size_t> after;  // where the record continues once a pointer was taken
    // Starts at 1 for the closing zero byte. One of our names counts 1 + 53 + 10 + 5 + 6 = 75.
    std::size_t total = 1;
    int jumps = 0;
    for (;;) {
      if (cur >= p_.size()) return fail(labels);
      const std::uint8_t len = p_[cur];
      if (len == 0) {
        pos_ = after ? *after : cur + 1;
        return labels;
      }
      if ((len & 0xC0) == 0xC0) {
        if (cur + 1 >= p_.size() || ++jumps > MAX_JUMPS) return fail(labels);
        // The low 14 bits are an offset from the start of the packet: C0 0C points to byte 12,
        // just after the header.
        const std::size_t target = (static_cast<std::size_t>(len & 0x3F) << 8) | p_[cur + 1];
        if (target >= lowest) return fail(labels);
        // Only the first pointer sets this: the record goes on after it, however far back later
        // jumps lead.
        if (!after) after = cur + 2;
        lowest = target;
        cur = target;
        continue;
      }
      if ((len & 0xC0) != 0) return fail(labels);  // extended label types: none in use
      total += 1u + len;
      if (total > MAX_NAME || cur + 1 + len > p_.size()) return fail(labels);
      // The labels are views into the packet, so they must not outlive its bytes.
      labels.emplace_back(reinterpret_cast<const char*>(p_.data() + cur + 1), len);
      cur += 1u + len;
    }
  }

 private:
  bool need(std::size_t n) {
    // Compared by subtraction, which cannot wrap, because pos_ never moves past the end.
    if (ok_ && p_.size() - pos_ >= n) return true;
    ok_ = false;
    return false;
  }
  std::vector<std::string_view> fail(std::vector<std::string_view>& labels) {
    ok_ = false;
    labels.clear();
    return {};
  }
  base::ByteView p_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// The id a name under our service names, if it is one.
std::optional<EndpointId> our_name(const std::vector<std::string_view>& labels) {
  if (labels.size() != 1 + SERVICE_LABELS.size()) return std::nullopt;
  for (std::size_t i = 0; i < SERVICE_LABELS.size(); ++i)
    if (!same_label(labels[i + 1], SERVICE_LABELS[i])) return std::nullopt;
  return id_from_label(labels[0]);
}

// The addresses of a TXT record's strings.
std::vector<IpAddr> txt_addrs(base::ByteView rdata) {
  std::vector<IpAddr> out;
  std::size_t at = 0;
  while (at < rdata.size() && out.size() < MAX_RECORD_ADDRS) {
    const std::size_t len = rdata[at];
    // `at` is below the size here, so the subtraction does not wrap. A string running past the
    // data ends the loop but keeps the addresses already found.
    if (len > rdata.size() - at - 1) break;
    std::string_view s(reinterpret_cast<const char*>(rdata.data() + at + 1), len);
    at += 1 + len;
    if (!s.starts_with(ADDR_PREFIX)) continue;
    auto ip = parse_ip_addr(s.substr(ADDR_PREFIX.size()));
    if (!ip || !advertisable(*ip)) continue;
    if (std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  return out;
}

void add_question(Message& m, const EndpointId& id) {
  if (m.questions.size() >= MAX_QUESTIONS) return;
  if (std::find(m.questions.begin(), m.questions.end(), id) == m.questions.end()) m.questions.push_back(id);
}

}  // namespace

std::string id_label(const EndpointId& id) {
  std::string out;
  out.reserve(LABEL_CHARS);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : id) {
    // Old bits are shifted out of the top of acc; this does no harm, since fewer than 5 are
    // pending when a byte is added and only the low 12 matter.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(BASE32[(acc >> bits) & 31]);
    }
  }
  // After 32 bytes one bit is left. Padded with four zeros it is 0 or 16, so the last character is
  // 'a' or 'q'.
  if (bits > 0) out.push_back(BASE32[(acc << (5 - bits)) & 31]);
  return out;
}

std::optional<EndpointId> id_from_label(std::string_view label) {
  // The length check also bounds the writes below: 52 characters fill exactly 32 bytes, with 4
  // bits over.
  if (label.size() != LABEL_CHARS) return std::nullopt;
  EndpointId id{};
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t n = 0;
  for (char c : label) {
    auto at = BASE32.find(lower(c));
    if (at == std::string_view::npos) return std::nullopt;
    acc = (acc << 5) | static_cast<std::uint32_t>(at);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      id[n++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  // 52 characters carry 260 bits: the last 4 must be zero, so each id has one label.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return id;
}

bool advertisable(const IpAddr& addr) {
  const auto& a = addr.address();
  if (addr.port() == 0 || a.is_unspecified() || a.is_loopback() || a.is_multicast()) return false;
  if (a.is_v4()) return a.to_v4() != asio::ip::address_v4::broadcast();
  const auto v6 = a.to_v6();
  return !v6.is_link_local() && !v6.is_v4_mapped();
}

base::Bytes encode_query(const std::vector<EndpointId>& ids) {
  Writer w;
  // Ids past the limit are dropped without an error. A full query is 12 + 16 * (75 + 4) = 1276
  // bytes.
  const auto n = std::min(ids.size(), MAX_QUESTIONS);
  header(w, 0, static_cast<std::uint16_t>(n), 0);
  for (std::size_t i = 0; i < n; ++i) {
    w.name(ids[i]);
    w.u16(TYPE_TXT);
    w.u16(CLASS_IN);
  }
  return w.take();
}

base::Bytes encode_response(const Record& record) {
  Writer w;
  header(w, FLAG_RESPONSE | FLAG_AUTHORITATIVE, 0, 1);
  w.name(record.id);
  w.u16(TYPE_TXT);
  w.u16(CACHE_FLUSH | CLASS_IN);
  w.u32(record.ttl);
  // The data length is known only after the strings are written, so a zero holds its place and is
  // patched below. One 19-character string gives 20, as its length byte counts too.
  const std::size_t length_at = w.size();
  w.u16(0);
  std::size_t written = 0;
  for (const auto& addr : record.addrs) {
    if (written == MAX_RECORD_ADDRS) break;
    w.text(std::string(ADDR_PREFIX) + ip_addr_text(addr));
    ++written;
  }
  if (written == 0) w.text("");  // a TXT record holds at least one string
  w.put_u16_at(length_at, static_cast<std::uint16_t>(w.size() - length_at - 2));
  return w.take();
}

std::optional<Message> parse(base::ByteView packet) {
  if (packet.size() > MAX_PACKET || packet.size() < HEADER) return std::nullopt;
  Reader r(packet);
  r.u16();  // id
  const std::uint16_t flags = r.u16();
  // A braced list is evaluated left to right, so the counts come out in wire order: questions,
  // answers, authority, additional.
  const std::size_t counts[4] = {r.u16(), r.u16(), r.u16(), r.u16()};
  // Opcode and response code other than 0: not a message for a multicast DNS reader.
  if (((flags >> 11) & 0xF) != 0 || (flags & 0xF) != 0) return std::nullopt;
  Message m;
  m.response = (flags & FLAG_RESPONSE) != 0;
  std::size_t entries = 0;
  for (std::size_t i = 0; i < counts[0]; ++i) {
    // The limit is shared by questions and records. Reaching it is not an error: what was gathered
    // so far is returned.
    if (++entries > MAX_READ_ENTRIES) return m;
    auto labels = r.name();
    const std::uint16_t type = r.u16();
    r.u16();  // class (its top bit asks for a unicast answer; every answer here is multicast)
    if (!r.ok()) return std::nullopt;
    if (type != TYPE_TXT && type != TYPE_ANY) continue;
    if (auto id = our_name(labels)) add_question(m, *id);
  }
  // The three record sections have the same layout and are read as one run.
  const std::size_t records = counts[1] + counts[2] + counts[3];
  for (std::size_t i = 0; i < records; ++i) {
    if (++entries > MAX_READ_ENTRIES) return m;
    auto labels = r.name();
    const std::uint16_t type = r.u16();
    r.u16();  // class
    const std::uint32_t ttl = r.u32();
    const std::size_t length = r.u16();
    const std::size_t at = r.pos();
    // Skipping before the ok() test proves that the data lies inside the packet, which the subspan
    // below relies on.
    r.skip(length);
    if (!r.ok()) return std::nullopt;
    // Goes on rather than stopping when the list is full, so a malformed record later on still
    // rejects the packet.
    if (type != TYPE_TXT || m.records.size() >= MAX_RECORDS) continue;
    auto id = our_name(labels);
    if (!id) continue;
    m.records.push_back(Record{*id, ttl, txt_addrs(packet.subspan(at, length))});
  }
  return m;
}

}  // namespace orv::quic::detail::mdns
