#include "ipc/codec.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "ipc/frame_reader.hpp"
#include "ipc/transport.hpp"
#include "platform/page_buffer.hpp"
#include "support/eventually.hpp"

namespace orv::ipc {
namespace {

// An in-memory stream: reads come from `input` in pieces of at most `chunk` bytes, writes
// collect in `output`; `accept_limit` stops accepting written bytes after that many.
struct MemoryStream {
  std::string input;
  std::size_t pos = 0;
  std::size_t chunk = 1 << 20;
  std::string output;
  std::size_t accept_limit = SIZE_MAX;
  std::size_t largest_read = 0;

  base::Result<std::size_t> read_some(std::span<std::uint8_t> buf) {
    largest_read = std::max(largest_read, buf.size());
    std::size_t n = std::min({buf.size(), input.size() - pos, chunk});
    std::copy_n(input.data() + pos, n, buf.data());
    pos += n;
    return n;
  }
  base::Result<std::size_t> write_some(base::ByteView bytes) {
    std::size_t n = std::min(bytes.size(), accept_limit - std::min(accept_limit, output.size()));
    output.append(reinterpret_cast<const char*>(bytes.data()), n);
    return n;
  }
};

std::string frame(std::uint32_t length, std::string_view body) {
  std::string out;
  out.push_back(static_cast<char>(length >> 24));
  out.push_back(static_cast<char>(length >> 16));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  out.append(body);
  return out;
}
std::string frame(std::string_view body) { return frame(static_cast<std::uint32_t>(body.size()), body); }

TEST(Codec, RoundTripIsCompactInKeyOrder) {
  MemoryStream s;
  Json payload = Json::object();
  payload["b"] = 1;
  payload["a"] = nullptr;
  ASSERT_TRUE(write_frame(s, make_envelope("spawn", payload)).ok());
  ASSERT_TRUE(write_frame(s, make_envelope("net-status", nullptr)).ok());
  EXPECT_EQ(s.output, frame(R"({"protocol_version":1,"kind":"spawn","payload":{"b":1,"a":null}})") +
                          frame(R"({"protocol_version":1,"kind":"net-status","payload":null})"));
  s.input = s.output;
  s.chunk = 3;
  auto first = read_frame(s);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(*first, make_envelope("spawn", payload));
  auto second = read_frame(s);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->payload.is_null());
}

TEST(Codec, ReadErrors) {
  struct Case {
    std::string stream;
    base::ErrorKind kind;
    std::string message;
  } cases[] = {
      {"", base::ErrorKind::UnexpectedEnd, "failed to fill whole buffer"},
      {std::string("\0\0", 2), base::ErrorKind::UnexpectedEnd, "failed to fill whole buffer"},
      {frame(10, "{}"), base::ErrorKind::UnexpectedEnd, "failed to fill whole buffer"},
      {frame(16777217, ""), base::ErrorKind::InvalidData, "frame too large: 16777217 bytes"},
      {frame(0xFFFFFFFF, ""), base::ErrorKind::InvalidData, "frame too large: 4294967295 bytes"},
      {frame(""), base::ErrorKind::InvalidData, ""},
      {frame("5"), base::ErrorKind::InvalidData, "invalid type: integer `5`, expected struct Envelope"},
      {frame(R"({"kind":"x"})"), base::ErrorKind::InvalidData, "missing field `protocol_version`"},
      {frame(R"({"protocol_version":1})"), base::ErrorKind::InvalidData, "missing field `kind`"},
      {frame(R"({"protocol_version":-1,"kind":"x"})"), base::ErrorKind::InvalidData,
       "invalid value: integer `-1`, expected u32"},
      {frame(R"({"protocol_version":1,"kind":"a","kind":"b"})"), base::ErrorKind::InvalidData,
       "duplicate field `kind`"},
      {frame(R"({"protocol_version":1,"kind":"a","payload":1,"payload":2})"), base::ErrorKind::InvalidData,
       "duplicate field `payload`"},
      {frame(R"({"protocol_version":1,"protocol_version":1,"kind":"a"})"), base::ErrorKind::InvalidData,
       "duplicate field `protocol_version`"},
      {frame(R"([1])"), base::ErrorKind::InvalidData,
       "invalid length 1, expected struct Envelope with 3 elements"},
      {frame(R"([1,"a",null,4])"), base::ErrorKind::InvalidData,
       "invalid length 4, expected fewer elements in array"},
      {frame("\xEF\xBB\xBF{\"protocol_version\":1,\"kind\":\"a\"}"), base::ErrorKind::InvalidData, ""},
      {frame(std::string(1000, '[') + std::string(1000, ']')), base::ErrorKind::InvalidData,
       "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    // The buffered reader answers every case as read_frame does.
    MemoryStream direct, buffered;
    direct.input = buffered.input = c.stream;
    FrameReader frames;
    for (const auto& r : {read_frame(direct), frames.next_envelope(buffered)}) {
      ASSERT_FALSE(r.ok()) << c.stream;
      EXPECT_EQ(r.error().kind, c.kind) << c.stream;
      if (!c.message.empty()) {
        EXPECT_EQ(r.error().message, c.message) << c.stream;
      }
    }
  }
}

// Frames read through the buffer come out whole and in order however the stream splits them,
// a frame larger than the buffer included; the end of the stream is the end-of-data error.
TEST(FrameReader, FramesComeOutWholeAcrossAnySplit) {
  const std::vector<std::string> bodies = {
      R"({"protocol_version":1,"kind":"a","payload":null})", "",
      R"({"protocol_version":1,"kind":"big","payload":")" + std::string(600 * 1024, 'x') + "\"}",
      R"({"protocol_version":1,"kind":"b","payload":{"n":2}})"};
  std::string input;
  for (const auto& body : bodies) input += frame(body);
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, std::size_t{1} << 20}) {
    MemoryStream s;
    s.input = input;
    s.chunk = chunk;
    FrameReader frames;
    for (const auto& body : bodies) {
      auto got = frames.next_body(s);
      ASSERT_TRUE(got.ok()) << "chunk " << chunk << ": " << got.error().message;
      EXPECT_EQ(base::as_text(*got), body) << "chunk " << chunk;
    }
    auto end = frames.next_body(s);
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().kind, base::ErrorKind::UnexpectedEnd);
    EXPECT_LE(s.largest_read, 600u * 1024 + 64 * 1024) << "the buffer outgrew the largest frame";
  }
}

// A frame larger than the buffer is read into a body of exactly its announced length, its room
// (with its decoding's) held from the budget until the next call and never read past; a stream
// that ends inside it gives its memory and budget back at once. A stream that bounds the reads inside a frame
// hears of each frame's start, and only there.
TEST(FrameReader, LargeFramesHoldTheirLengthOfTheBudgetAndFrameStartsAreMarked) {
  FrameBudget budget(64 * 1024 * 1024);
  const std::string big =
      R"({"protocol_version":1,"kind":"big","payload":")" + std::string(600 * 1024, 'x') + "\"}";
  const std::string small = frame(R"({"protocol_version":1,"kind":"a","payload":null})");
  MemoryStream two;
  two.input = frame(big) + small;
  FrameReader frames(budget);
  auto body = frames.next_body(two);
  ASSERT_TRUE(body.ok()) << body.error().message;
  EXPECT_EQ(base::as_text(*body), big);
  EXPECT_EQ(budget.held(), FrameReader::room_for(big.size()));
  EXPECT_EQ(two.pos, 4 + big.size()) << "read past the large frame";
  auto next = frames.next_body(two);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(budget.held(), 0u);

  MemoryStream cut;
  cut.input = frame(MAX_FRAME_LEN, "{}");
  FrameReader at_limit(budget);
  EXPECT_EQ(at_limit.next_body(cut).error().kind, base::ErrorKind::UnexpectedEnd);
  EXPECT_EQ(budget.held(), 0u);

  struct MarkedStream : MemoryStream {
    std::vector<std::size_t> starts;  // the stream position at each begin_frame
    void begin_frame() { starts.push_back(pos); }
  } s;
  const std::string one = frame(R"({"protocol_version":1,"kind":"a","payload":null})");
  s.input = one + one + one;
  s.chunk = one.size() + 5;  // every read but the last ends inside a frame
  FrameReader marked;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(marked.next_body(s).ok());
  // Frame starts at 0 and, after the first read ended 5 bytes into the second frame, never
  // again until the buffer ran dry at the end of the third.
  EXPECT_EQ(s.starts, (std::vector<std::size_t>{0}));
  EXPECT_FALSE(marked.next_body(s).ok());
  EXPECT_EQ(s.starts, (std::vector<std::size_t>{0, s.input.size()}));
}

// A reader with a budget reads at most FREE_BYTES of its stream on its own: a frame that fits
// the buffer but not within that holds its length of the budget, as a small request, until the
// next call, and is never read past; short frames after it hold nothing.
TEST(FrameReader, FramesWithinTheBufferButPastItsFreeBytesHoldTheBudgetToo) {
  FrameBudget budget(64 * 1024 * 1024, 1024 * 1024);
  const std::string mid =
      R"({"protocol_version":1,"kind":"mid","payload":")" + std::string(200 * 1024, 'x') + "\"}";
  const std::string small = frame(R"({"protocol_version":1,"kind":"a","payload":null})");
  MemoryStream s;
  s.input = small + frame(mid) + small + small;
  FrameReader frames(budget);
  ASSERT_TRUE(frames.next_body(s).ok());
  EXPECT_EQ(budget.held(), 0u);
  auto body = frames.next_body(s);
  ASSERT_TRUE(body.ok()) << body.error().message;
  EXPECT_EQ(base::as_text(*body), mid);
  EXPECT_EQ(budget.held(), FrameReader::room_for(mid.size()));
  EXPECT_EQ(s.pos, small.size() + 4 + mid.size()) << "read past the frame";
  for (int i = 0; i < 2; ++i) {
    auto next = frames.next_body(s);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(budget.held(), 0u);
  }
  EXPECT_LE(s.largest_read, FrameReader::READ_BYTES);
}

// Frames a little past the free bytes, one after another (as a brain's stream sends come), cost
// no mapping each: a buffer given back after one is the next one's, on this reader or another.
TEST(FrameReader, FramesPastTheFreeBytesInARowReuseTheirBuffer) {
  FrameBudget budget(64 * 1024 * 1024, 1024 * 1024);
  const std::string mid = frame(R"({"protocol_version":1,"kind":"mid","payload":")" +
                                std::string(FrameReader::FREE_BYTES + 20 * 1024, 'x') + "\"}");
  MemoryStream s;
  for (int i = 0; i < 100; ++i) s.input += mid;
  FrameReader first(budget);
  FrameReader second(budget);
  const std::uint64_t before = platform::PageBuffer::mappings_made();
  for (int i = 0; i < 50; ++i) {
    for (FrameReader* reader : {&first, &second}) {
      auto body = reader->next_body(s);
      ASSERT_TRUE(body.ok()) << body.error().message;
      EXPECT_EQ(body->size(), mid.size() - 4);
    }
  }
  EXPECT_LE(platform::PageBuffer::mappings_made() - before, 2u);
  for (FrameReader* reader : {&first, &second})
    EXPECT_EQ(reader->next_body(s).error().kind, base::ErrorKind::UnexpectedEnd);
  EXPECT_EQ(budget.held(), 0u);
}

// A server's reader that took every frame it read and waits on its stream holds at most a page
// of its buffer: a connection that sent a frame of any size and waits holds no more of it, and
// the next frame is read as ever.
TEST(FrameReader, AReaderWithABudgetHoldsNoBufferOnceItWaitsOnItsStream) {
  FrameBudget budget(64 * 1024 * 1024, 1024 * 1024);
  for (const std::size_t size : {std::size_t{10}, std::size_t{61000}, FrameReader::FREE_BYTES - 4,
                                 std::size_t{200 * 1024}, std::size_t{600 * 1024}}) {
    const std::string one = frame(std::string(size, 'x'));
    MemoryStream s;
    s.input = one + one;
    s.chunk = one.size();  // each read ends with a frame
    FrameReader frames(budget);
    for (int i = 0; i < 2; ++i) {
      auto body = frames.next_body(s);
      ASSERT_TRUE(body.ok()) << size << ": " << body.error().message;
      EXPECT_EQ(body->size(), size);
      frames.release_frame();
      EXPECT_EQ(budget.held(), 0u) << size;
    }
    // The stream has nothing more: the read that finds so has given the pages back first.
    EXPECT_EQ(frames.next_body(s).error().kind, base::ErrorKind::UnexpectedEnd);
    EXPECT_LE(frames.buffer_bytes(), 4096u) << size << " bytes";
  }
  // Frames read ahead stay, in the buffer, until they are taken.
  MemoryStream ahead;
  ahead.input = frame("a") + frame("b");
  FrameReader frames(budget);
  ASSERT_TRUE(frames.next_body(ahead).ok());
  frames.release_frame();
  EXPECT_GT(frames.buffer_bytes(), 0u);
  auto b = frames.next_body(ahead);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(base::as_text(*b), "b");
}

// A stream whose bytes arrive in segments, each ready only once the one before was read: a
// reader that reaches a segment's end would wait there for its peer.
struct SegmentedStream {
  std::vector<std::string> segments;
  std::size_t at = 0;
  std::size_t pos = 0;
  const FrameReader* reader = nullptr;
  std::vector<std::size_t> held_at_wait;  // the reader's buffer bytes at each read that waited

  std::size_t bytes_ready() const { return at < segments.size() ? segments[at].size() - pos : 0; }
  base::Result<std::size_t> read_some(std::span<std::uint8_t> buf) {
    if (at < segments.size() && pos == segments[at].size()) {
      held_at_wait.push_back(reader->buffer_bytes());
      ++at;
      pos = 0;
    }
    if (at == segments.size()) return std::size_t{0};
    const std::size_t n = std::min(buf.size(), segments[at].size() - pos);
    std::copy_n(segments[at].data() + pos, n, buf.data());
    pos += n;
    return n;
  }
};

// The pages a reader gives back before it waits are past what it holds: the bytes of the next
// frame it read ahead with the last one stay whole, however large the frame before them was.
TEST(FrameReader, PagesGoBackBeforeAWaitWithoutTheBytesReadAhead) {
  FrameBudget budget(64 * 1024 * 1024, 1024 * 1024);
  std::string pattern(60000, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>('a' + i % 23);
  const std::string big = frame(std::string(200 * 1024, 'x'));
  const std::string small = frame("a");
  const std::string next = frame(pattern);
  SegmentedStream s;
  // The big frame and, once it is read, the small one and most of the next arrive together;
  // the rest of the next arrives after a wait.
  s.segments = {big, small + next.substr(0, 40000), next.substr(40000)};
  FrameReader frames(budget);
  s.reader = &frames;
  for (const std::size_t size : {std::size_t{200 * 1024}, std::size_t{1}, pattern.size()}) {
    auto body = frames.next_body(s);
    ASSERT_TRUE(body.ok()) << body.error().message;
    ASSERT_EQ(body->size(), size);
    if (size == pattern.size()) EXPECT_EQ(base::as_text(*body), pattern);
    frames.release_frame();
  }
  // It waited twice: after the big frame holding a page at most, and inside the next frame
  // holding what it had of it and at most a page more.
  ASSERT_EQ(s.held_at_wait.size(), 2u);
  EXPECT_LE(s.held_at_wait[0], 4096u);
  EXPECT_LE(s.held_at_wait[1], 40000u + 4096u);
  EXPECT_EQ(budget.held(), 0u);
}

// A segmented stream that can also wait a while for its next segment: `quiet` says, for each
// wait in turn, whether the segment stayed away for the whole of it (a brain that answers
// later) or came within it (a brain sending its next frame as soon as it read the last answer).
struct PatientStream {
  SegmentedStream segments;
  std::vector<bool> quiet;
  std::size_t asked = 0;

  bool quiet_for(std::chrono::milliseconds wait) {
    EXPECT_EQ(wait, FrameReader::PAGES_KEPT_FOR);
    return asked < quiet.size() ? quiet[asked++] : true;
  }
  base::Result<std::size_t> read_some(std::span<std::uint8_t> buf) { return segments.read_some(buf); }
};

// A reader whose next frame comes within the time it waits keeps the pages the last one wrote,
// so frames sent one after another's answer fault in none again; one whose stream stays quiet
// gives them back before its read waits, as a reader that can only look does.
TEST(FrameReader, PagesStayForAFrameThatComesWithinTheWaitAndGoOnceTheStreamStaysQuiet) {
  FrameBudget budget(64 * 1024 * 1024, 1024 * 1024);
  const std::string big = frame(std::string(200 * 1024, 'x'));
  PatientStream s;
  s.segments.segments = {big, big, big};
  s.quiet = {false, true};
  FrameReader frames(budget);
  s.segments.reader = &frames;
  for (int i = 0; i < 3; ++i) {
    auto body = frames.next_body(s);
    ASSERT_TRUE(body.ok()) << body.error().message;
    ASSERT_EQ(body->size(), 200u * 1024u);
    frames.release_frame();
  }
  EXPECT_EQ(s.asked, 2u);
  ASSERT_EQ(s.segments.held_at_wait.size(), 2u);
  EXPECT_GT(s.segments.held_at_wait[0], 100u * 1024u) << "pages given back for a frame that came in time";
  EXPECT_LE(s.segments.held_at_wait[1], 4096u);
  EXPECT_EQ(budget.held(), 0u);
}

// Whether a frame is counted in the budget is one test, counted(): a frame the reader holds room
// for is one the decoder treats as counted, at every length about the free size.
TEST(FrameReader, TheFramesAReaderCountsAreTheOnesCountedSays) {
  FrameBudget budget(64 * 1024 * 1024, 16 * 1024 * 1024);
  for (std::size_t size = FrameReader::FREE_BYTES - 8; size <= FrameReader::FREE_BYTES + 4; ++size) {
    MemoryStream s;
    s.input = frame(std::string(size, 'x'));
    FrameReader frames(budget);
    auto body = frames.next_body(s);
    ASSERT_TRUE(body.ok()) << size;
    EXPECT_EQ(budget.held(), FrameReader::counted(size) ? FrameReader::room_for(size) : 0u) << size;
    EXPECT_EQ(FrameReader::counted(size), 4 + size > FrameReader::FREE_BYTES) << size;
  }
}

// Damaged frames of every sort come back as errors, never as a crash or a hang.
TEST(Codec, DamagedFramesAreErrors) {
  const std::string good =
      frame(R"({"protocol_version":1,"kind":"input","payload":{"session_id":1,"data_b64":"aGk="}})");
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = good;
    int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = 4 + next() % (damaged.size() - 4);
      switch (next() % 3) {
        case 0:
          damaged[at] = static_cast<char>(next());
          break;
        case 1:
          damaged.erase(at, 1);
          break;
        default:
          damaged.insert(at, 1, "{}[]\",:0e-"[next() % 11]);
          break;
      }
    }
    MemoryStream s;
    s.input = damaged;
    s.chunk = 1 + next() % 7;
    auto r = read_frame(s);
    if (r.ok()) {
      EXPECT_TRUE(write_frame(s, *r).ok());
    }
    // The kind alone is read exactly when the whole envelope is.
    const auto body = base::as_bytes(damaged).subspan(4);
    auto whole = decode_envelope(body);
    auto kind = decode_kind(body);
    ASSERT_EQ(kind.ok(), whole.ok()) << damaged.substr(4);
    if (kind.ok()) {
      EXPECT_EQ(*kind, whole->kind);
    }
  }
}

// What a command's decoding may build is a small multiple of its text: the kind of any envelope
// is read without its payload, a payload of values that cost many times their text is refused
// as the building reaches the bound, and commands as brains write them decode as before.
TEST(Codec, DecodingACommandStaysWithinAMultipleOfItsText) {
  const auto nested = [](std::size_t depth) {
    return R"({"protocol_version":1,"kind":"x","payload":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  const auto arrays = [](std::size_t n) {
    std::string body = R"({"protocol_version":1,"kind":"input","payload":[)";
    for (std::size_t i = 0; i < n; ++i) body += i == 0 ? "[]" : ",[]";
    return body + "]}";
  };
  struct KindCase {
    std::string body;
    const char* kind;  // null: refused, as decode_envelope refuses it
  };
  const std::vector<KindCase> kinds = {
      {R"({"protocol_version":1,"kind":"hello"})", "hello"},
      {R"({"payload":{"a":[1,2,{"b":"c"}]},"kind":"kill","protocol_version":1})", "kill"},
      {R"([1,"x",{"k":[true]}])", "x"},
      {R"({"protocol_version":1,"kind":"x","kind":"y"})", nullptr},
      {R"({"protocol_version":1,"kind":7})", nullptr},
      {R"({"protocol_version":-1,"kind":"x"})", nullptr},
      {R"({"protocol_version":1,"kind":"x","payload":[1,]})", nullptr},
      {nested(100), "x"},
      {nested(200), nullptr},  // deeper than the parser takes
      {arrays(200000), "input"},
  };
  for (const auto& c : kinds) {
    auto kind = decode_kind(base::as_bytes(c.body));
    auto whole = decode_envelope(base::as_bytes(c.body));
    EXPECT_EQ(kind.ok(), c.kind != nullptr) << c.body.substr(0, 80);
    EXPECT_EQ(whole.ok(), c.kind != nullptr) << c.body.substr(0, 80);
    if (kind.ok() && c.kind != nullptr) {
      EXPECT_EQ(*kind, c.kind);
    }
  }

  // 200,000 empty arrays: 600 KB of text, more than 16 times that once built.
  const std::string costly = arrays(200000);
  auto refused = decode_command(base::as_bytes(costly));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "document too large to decode: its values would take more than " +
                                         std::to_string(decode_bytes(costly.size())) + " bytes");
  const auto* detail = base::detail_of<base::ValueBytesExceeded>(refused.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->limit, DECODE_FACTOR * costly.size());
  EXPECT_TRUE(decode_envelope(base::as_bytes(costly)).ok()) << "only commands are bounded";

  // Commands as brains write them: one long text, a spawn with many arguments and variables.
  base::Json args = base::Json::array();
  base::Json env = base::Json::object();
  for (int i = 0; i < 500; ++i) {
    args.push_back("--option-" + std::to_string(i));
    env["VARIABLE_" + std::to_string(i)] = "/usr/local/lib/value/" + std::to_string(i);
  }
  const std::vector<Envelope> commands = {
      make_envelope("input",
                    base::Json{{"session_id", 1}, {"data_b64", std::string(8u << 20, 'A')}, {"ack", true}}),
      // Escaped, so read by the full parser, just past a doubling of its text's buffer.
      make_envelope("input", base::Json{{"session_id", 1}, {"data_b64", std::string(15u << 19, '/') + "\\"}}),
      make_envelope("spawn", base::Json{{"argv", args}, {"env", env}, {"rows", 24}, {"cols", 80}}),
      make_envelope("sessions", nullptr),
  };
  for (const auto& command : commands) {
    auto body = encode_envelope(command);
    ASSERT_TRUE(body.ok());
    auto decoded = decode_command(base::as_bytes(*body));
    ASSERT_TRUE(decoded.ok()) << command.kind << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, command);
  }
}

TEST(Codec, OversizeIsRefusedBeforeTheBody) {
  MemoryStream s;
  s.input = frame(16777217, "{\"protocol_version\":1}");
  ASSERT_FALSE(read_frame(s).ok());
  EXPECT_EQ(s.pos, 4u);  // the body is left unread
}

TEST(Codec, EnvelopeReadsLeniently) {
  struct Case {
    const char* body;
    std::uint32_t version;
    const char* kind;
    const char* payload;
  } cases[] = {
      {R"({"protocol_version":1,"kind":"hello"})", 1, "hello", "null"},
      {R"({"protocol_version":0,"kind":"x","payload":[1],"extra":{"a":1},"extra":2})", 0, "x", "[1]"},
      {R"({"protocol_version":99,"kind":"x","payload":{"a":1,"a":2}})", 99, "x", R"({"a":2})"},
      {R"([1,"x"])", 1, "x", "null"},
      {R"([1,"x",{"k":true}])", 1, "x", R"({"k":true})"},
  };
  for (const auto& c : cases) {
    MemoryStream s;
    s.input = frame(c.body);
    auto r = read_frame(s);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message;
    EXPECT_EQ(r->protocol_version, c.version);
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(*base::dump_json(r->payload), c.payload);
  }
}

TEST(Codec, ExactLimitIsReadAndBufferGrowsWithTheData) {
  const std::string prefix = R"({"protocol_version":1,"kind":"big","payload":")";
  const std::string suffix = "\"}";
  std::string body = prefix + std::string(MAX_FRAME_LEN - prefix.size() - suffix.size(), 'x') + suffix;
  ASSERT_EQ(body.size(), MAX_FRAME_LEN);
  MemoryStream s;
  s.input = frame(body);
  s.chunk = 1 << 20;
  auto r = read_frame(s);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->payload.get_ref<const std::string&>().size(), MAX_FRAME_LEN - prefix.size() - suffix.size());

  // An announced 16 MiB with little behind it never gets a 16 MiB buffer.
  MemoryStream idle;
  idle.input = frame(MAX_FRAME_LEN, "{}");
  EXPECT_FALSE(read_frame(idle).ok());
  EXPECT_LE(idle.largest_read, 64u * 1024);
}

TEST(Codec, OversizeWriteLeavesTheStreamUntouched) {
  MemoryStream s;
  auto big = make_envelope("big", Json(std::string(MAX_FRAME_LEN, 'x')));
  auto r = write_frame(s, big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, base::ErrorKind::InvalidData);
  EXPECT_EQ(r.error().message.rfind("frame too large: ", 0), 0u);
  EXPECT_TRUE(s.output.empty());
  ASSERT_TRUE(write_frame(s, make_envelope("small", nullptr)).ok());
  s.input = s.output;
  EXPECT_EQ(read_frame(s)->kind, "small");
}

TEST(Codec, StreamThatTakesNothingIsWriteZero) {
  MemoryStream s;
  s.accept_limit = 2;
  auto r = write_frame(s, make_envelope("x", nullptr));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, base::ErrorKind::WriteZero);
  EXPECT_EQ(r.error().message, "failed to write whole buffer");
}

TEST(Hello, Rules) {
  struct Case {
    std::string body;
    bool ok;
    std::string message;
  } cases[] = {
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})", true, ""},
      {R"({"protocol_version":0,"kind":"hello","payload":{"protocol_version":7,"role":"brain"}})", true, ""},
      {R"({"protocol_version":1,"kind":"hello","payload":[1,"brain"]})", true, ""},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"brain"}})", false,
       "peer protocol version 0 below minimum supported 1"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"broker"}})", false,
       "peer protocol version 0 below minimum supported 1"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})", false,
       "expected peer role Brain, got Broker"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"Brain"}})", false,
       "unknown variant `Brain`, expected one of `broker`, `brain`"},
      {R"({"protocol_version":1,"kind":"HELLO","payload":{"protocol_version":1,"role":"brain"}})", false,
       "expected hello frame, got kind HELLO"},
      {R"({"protocol_version":1,"kind":"hello"})", false, "invalid type: null, expected struct Hello"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"role":"brain"}})", false,
       "missing field `protocol_version`"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1}})", false,
       "missing field `role`"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":4294967296,"role":"brain"}})",
       false, "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    MemoryStream s;
    s.input = frame(c.body);
    auto r = serve_hello(s, Role::Brain);
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_EQ(r.error().kind, base::ErrorKind::InvalidData);
      EXPECT_EQ(r.error().message, c.message) << c.body;
    }
  }
  EXPECT_EQ(check_hello(Hello::make(Role::Brain), Role::Broker).error(),
            base::invalid_data("expected peer role Broker, got Brain"));
}

TEST(Hello, SentOverTheLocalSocket) {
  static int counter = 0;
  auto name = "orv-test-hello-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  auto listener = transport::listen(name);
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  auto client = transport::connect(name);
  ASSERT_TRUE(client.ok()) << client.error().message;
  auto server = listener->accept();
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(server->set_receive_timeout(testsupport::PEER_DEADLINE).ok());
  ASSERT_TRUE(send_hello(*client, Role::Brain).ok());
  ASSERT_TRUE(write_frame(*client, make_envelope("sessions", nullptr)).ok());
  auto hello = serve_hello(*server, Role::Brain);
  ASSERT_TRUE(hello.ok()) << hello.error().message;
  EXPECT_EQ(*hello, Hello::make(Role::Brain));
  EXPECT_EQ(read_frame(*server)->kind, "sessions");
  *client = platform::LocalStream();
  auto end = read_frame(*server);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().kind, base::ErrorKind::UnexpectedEnd);
}

}  // namespace
}  // namespace orv::ipc
