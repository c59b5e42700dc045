/*
 * Checks the fast paths for chunk frames against the general envelope code. Writers build a
 * length-prefixed JSON frame directly from raw bytes and must match what the record encoder
 * produces; readers pick ids and base64 text out of a frame body without a full decode. The
 * readers accept just the writers' exact layout, and a refusal means the general decoder has to
 * take over. Queued frames sit between the two, sharing one chunk and encoding it once.
 */
#include "ipc/output_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "base/base64.hpp"
#include "ipc/codec.hpp"
#include "ipc/conn_writer.hpp"
#include "ipc/msg.hpp"
#include "ipc/stream_send_frame.hpp"

namespace orv::ipc {
namespace {

// Gives repeatable, varied bytes: each value is taken modulo 256, so the start is 7, 138, 13 (269
// - 256). Neighbours differ, which exposes a shifted or swapped byte that a constant fill would
// hide.
base::Bytes pattern(std::size_t size) {
  base::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return bytes;
}

// The in-place frame is the record encoder's frame, byte for byte, for every base64 tail length,
// large ids and an empty chunk.
TEST(OutputFrame, MatchesTheEnvelopeEncoder) {
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  // Sizes 1, 2 and 3 end in two, one and no pad characters; the bigger sizes repeat those tails
  // (8191 leaves 1 over, 8192 leaves 2), and the largest ids give the longest decimal text.
  const struct {
    std::uint64_t session_id, seq;
    std::size_t size;
  } cases[] = {{1, 0, 0}, {1, 1, 1}, {7, 2, 2}, {7, 3, 3}, {42, 4096, 8192}, {big, big, 8191}, {0, 0, 65536}};
  for (const auto& c : cases) {
    base::Bytes bytes = pattern(c.size);
    auto want = encode_envelope_frame(output_envelope(c.session_id, c.seq, bytes));
    auto got = encode_output_frame(c.session_id, c.seq, bytes);
    ASSERT_TRUE(want.ok());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, *want) << "size " << c.size;
    // The batch already holds two bytes, so the appended frame has to begin at index 2; an append
    // that overwrote or cleared the batch would fail the comparison.
    base::Bytes batch{9, 9};
    ASSERT_TRUE(append_output_frame(batch, c.session_id, c.seq, bytes).ok());
    EXPECT_EQ(base::Bytes(batch.begin() + 2, batch.end()), *want);
    // The bound must hold for the longest ids too, since it depends on the chunk size alone.
    EXPECT_LE(want->size(), output_frame_bound(c.size));
  }
}

// A ring and a controller's queue keep thousands of chunks, most of them shorter than the
// reader's buffer they were read into: a chunk holds its bytes and no spare room.
TEST(OutputFrame, AChunkHoldsItsBytesAndNoMore) {
  const base::Bytes buffer = pattern(8192);
  const OutputChunk chunk = make_output_chunk(base::ByteView(buffer).first(100));
  EXPECT_EQ(*chunk, base::Bytes(buffer.begin(), buffer.begin() + 100));
  // Equal contents would not reveal spare room, so the capacity is checked as well.
  EXPECT_EQ(chunk->capacity(), 100u);
}

TEST(OutputFrame, SharedFrameEncodesOnceAndKeepsTheChunk) {
  OutputChunk chunk = make_output_chunk(pattern(300));
  QueuedFrame frame(5, 9, chunk);
  // One reference is the local one, the other belongs to the queued frame.
  EXPECT_EQ(chunk.use_count(), 2);  // shared, not copied
  auto first = frame.bytes();
  EXPECT_EQ(base::Bytes(first.begin(), first.end()), *encode_envelope_frame(output_envelope(5, 9, *chunk)));
  EXPECT_EQ(frame.bytes().data(), first.data());  // the same buffer every time

  // A complete frame: four bytes of big-endian length, here 2, followed by the two-byte body `{}`.
  // A QueuedFrame made from it must hand it out untouched, without adding a second prefix.
  base::Bytes ready{0, 0, 0, 2, '{', '}'};
  QueuedFrame made(ready);
  EXPECT_EQ(base::Bytes(made.bytes().begin(), made.bytes().end()), ready);
}

// Drops the four-byte length prefix, as the readers expect the body alone. The result is a view
// into the frame, so the frame must outlive it and hold at least four bytes.
base::ByteView body_of(const base::Bytes& frame) { return base::ByteView(frame).subspan(4); }

// The chunk frames the broker and brains write read back where they lie, with the fields the
// general decoder finds in them; any other text, even one that decodes to the same envelope,
// is left to the general decoder.
TEST(ChunkFrameRead, ReadsTheWritersFramesAndNothingElse) {
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{8192}}) {
    base::Bytes bytes = pattern(size);
    // The largest id goes into one field here and into the other field of the next frame, so both
    // number positions are tried at full width.
    auto output = encode_output_frame(big, 3, bytes);
    base::Bytes data;
    ASSERT_TRUE(append_chunk_frame(data, "net-stream-data", "stream_id", 4, big, bytes).ok());
    auto out_view = read_chunk_frame(body_of(*output), "output", "session_id");
    auto data_view = read_chunk_frame(body_of(data), "net-stream-data", "stream_id");
    ASSERT_TRUE(out_view && data_view) << size;
    EXPECT_EQ(out_view->id, big);
    EXPECT_EQ(out_view->seq, 3u);
    // The view gives the data still as base64 text; decoding is left to the caller.
    EXPECT_EQ(*base::b64_decode(out_view->data_b64), bytes);
    EXPECT_EQ(data_view->id, 4u);
    EXPECT_EQ(data_view->seq, big);
    // A well-formed frame of another kind is refused, so a caller can try one reader after
    // another.
    EXPECT_FALSE(read_chunk_frame(body_of(*output), "net-stream-data", "stream_id"));

    // An op id of 0 is a real id and must stay distinct from no op id at all.
    for (std::optional<std::uint64_t> op_id :
         {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0)}) {
      for (bool finish : {false, true}) {
        auto send = encode_stream_send_frame(9, bytes, op_id, finish);
        auto view = read_stream_send_frame(body_of(*send));
        ASSERT_TRUE(view);
        // The same body also goes through the full decoder and the record mapping, and the two
        // results must agree field by field.
        auto general = decode_envelope(body_of(*send));
        ASSERT_TRUE(general.ok());
        auto req = base::read_json<NetStreamSendReq>(general->payload);
        ASSERT_TRUE(req.ok());
        EXPECT_EQ(view->stream_id, req->stream_id);
        EXPECT_EQ(view->data_b64, req->data_b64);
        EXPECT_EQ(view->op_id, req->op_id);
        EXPECT_EQ(view->finish, req->finish);
      }
    }
  }

  const std::string head = R"({"protocol_version":1,"kind":"output","payload":{"session_id":)";
  // Each row departs from the writer's layout in one way, such as a space, swapped keys, a leading
  // zero, an extra key or a missing brace. 18446744073709551616 is one more than a u64 holds, so
  // it must be refused and not wrap to 0.
  const char* others[] = {
      R"({"protocol_version":1,"kind":"output","payload":{"session_id": 1,"seq":2,"data_b64":"QQ=="}})",
      R"({"protocol_version":1,"kind":"output","payload":{"seq":2,"session_id":1,"data_b64":"QQ=="}})",
      R"({"protocol_version":2,"kind":"output","payload":{"session_id":1,"seq":2,"data_b64":"QQ=="}})",
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":01,"seq":2,"data_b64":"QQ=="}})",
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":-1,"seq":2,"data_b64":"QQ=="}})",
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":18446744073709551616,"seq":2,"data_b64":"QQ=="}})",
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":2,"data_b64":"QQ=="}} )",
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":2,"data_b64":"QQ==","x":1}})",
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":2,"data_b64":"QQ=="})",
      R"({"protocol_version":1,"kind":"outputs","payload":{"session_id":1,"seq":2,"data_b64":"QQ=="}})",
  };
  for (const char* text : others)
    EXPECT_FALSE(read_chunk_frame(base::as_bytes(std::string_view(text)), "output", "session_id")) << text;
  // The control case: the same layout without a deviation is accepted, which shows that the rows
  // above fail for their differences and not for the shared shape.
  EXPECT_TRUE(
      read_chunk_frame(base::as_bytes(head + R"(1,"seq":2,"data_b64":"QQ=="}})"), "output", "session_id"));
  // The null op id and the absent `finish` are forms the record mapping reads happily; the
  // in-place reader still declines them because the writer does not produce them.
  const char* sends[] = {
      R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":1,"data_b64":"","finish":1}})",
      R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":1,"data_b64":"","op_id":null,"finish":false}})",
      R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":1,"data_b64":""}})",
      R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":1,"finish":false,"data_b64":""}})",
  };
  for (const char* text : sends)
    EXPECT_FALSE(read_stream_send_frame(base::as_bytes(std::string_view(text)))) << text;
}

}  // namespace
}  // namespace orv::ipc
