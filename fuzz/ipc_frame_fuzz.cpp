// The IPC frame reader and the envelope inside it, fed from a stream that hands out the
// bytes in chunks of a size the input picks, so partial reads are covered too.

#include <algorithm>
#include <cstring>
#include <span>

#include "fuzz_check.hpp"
#include "ipc/codec.hpp"
#include "ipc/transport.hpp"

namespace {

struct ChunkedStream {
  orv::base::ByteView bytes;
  std::size_t chunk = 1;

  orv::base::Result<std::size_t> read_some(std::span<std::uint8_t> buf) {
    const std::size_t n = std::min({buf.size(), bytes.size(), chunk});
    if (n > 0) std::memcpy(buf.data(), bytes.data(), n);
    bytes = bytes.subspan(n);
    return n;
  }
};

struct BufferStream {
  orv::base::Bytes bytes;
  orv::base::Result<std::size_t> write_some(orv::base::ByteView data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return data.size();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orv;
  if (size == 0) return 0;
  // First byte: the largest read the stream answers (1..256); the rest is the stream.
  ChunkedStream stream{fuzz::input_bytes(data + 1, size - 1), std::size_t{data[0]} + 1};
  for (int frames = 0; frames < 16; ++frames) {
    auto envelope = orv::ipc::read_frame(stream);
    if (!envelope.ok()) break;
    // What was read writes back as a frame that reads the same.
    BufferStream out;
    ORV_FUZZ_CHECK(write_frame(out, *envelope).ok());
    ChunkedStream again{out.bytes, out.bytes.size()};
    auto reread = orv::ipc::read_frame(again);
    ORV_FUZZ_CHECK(reread.ok());
    auto first_text = encode_envelope(*envelope);
    auto second_text = encode_envelope(*reread);
    ORV_FUZZ_CHECK(first_text.ok() && second_text.ok());
    ORV_FUZZ_CHECK(*first_text == *second_text);
    // The first frame of a connection is the hello.
    if (frames == 0) (void)check_hello_envelope(*envelope, ipc::Role::Brain);
  }
  return 0;
}
