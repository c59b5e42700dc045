#include "ipc/output_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "ipc/conn_writer.hpp"
#include "ipc/msg.hpp"

namespace orv::ipc {
namespace {

base::Bytes pattern(std::size_t size) {
  base::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return bytes;
}

// The in-place frame is the record encoder's frame, byte for byte, for every base64 tail length,
// large ids and an empty chunk.
TEST(OutputFrame, MatchesTheEnvelopeEncoder) {
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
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
    base::Bytes batch{9, 9};
    ASSERT_TRUE(append_output_frame(batch, c.session_id, c.seq, bytes).ok());
    EXPECT_EQ(base::Bytes(batch.begin() + 2, batch.end()), *want);
    EXPECT_LE(want->size(), output_frame_bound(c.size));
  }
}

TEST(OutputFrame, SharedFrameEncodesOnceAndKeepsTheChunk) {
  OutputChunk chunk = make_output_chunk(pattern(300));
  QueuedFrame frame(5, 9, chunk);
  EXPECT_EQ(chunk.use_count(), 2);  // shared, not copied
  auto first = frame.bytes();
  EXPECT_EQ(base::Bytes(first.begin(), first.end()), *encode_envelope_frame(output_envelope(5, 9, *chunk)));
  EXPECT_EQ(frame.bytes().data(), first.data());  // the same buffer every time

  base::Bytes ready{0, 0, 0, 2, '{', '}'};
  QueuedFrame made(ready);
  EXPECT_EQ(base::Bytes(made.bytes().begin(), made.bytes().end()), ready);
}

}  // namespace
}  // namespace orv::ipc
