// The IPC frame readers and the envelope inside each frame, fed from a stream that hands out
// the bytes in chunks of a size the input picks, so partial reads are covered too. The
// buffered reader must answer as read_frame does, a chunk frame read where it lies must hold
// what the general decoder finds in it, and a command's kind and its bounded decoding agree
// with the general decoder.

#include <algorithm>
#include <cstring>
#include <span>

#include "base/base64.hpp"
#include "fuzz_check.hpp"
#include "ipc/codec.hpp"
#include "ipc/frame_reader.hpp"
#include "ipc/msg.hpp"
#include "ipc/output_frame.hpp"
#include "ipc/stream_send_frame.hpp"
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

// A chunk frame read in place whose base64 text decodes agrees with the general decoder on
// every field.
void check_chunk_readers(orv::base::ByteView body) {
  using namespace orv;
  auto general = ipc::decode_envelope(body);
  auto strict = [](std::string_view text) { return base::b64_decode(text).ok(); };
  if (auto view = ipc::read_chunk_frame(body, "output", "session_id"); view && strict(view->data_b64)) {
    ORV_FUZZ_CHECK(general.ok() && general->kind == "output");
    auto event = base::read_json<ipc::OutputEvent>(general->payload);
    ORV_FUZZ_CHECK(event.ok() && event->session_id == view->id && event->seq == view->seq &&
                   event->data_b64 == view->data_b64);
  }
  if (auto view = ipc::read_stream_send_frame(body); view && strict(view->data_b64)) {
    ORV_FUZZ_CHECK(general.ok() && general->kind == "net-stream-send");
    auto req = base::read_json<ipc::NetStreamSendReq>(general->payload);
    ORV_FUZZ_CHECK(req.ok() && req->stream_id == view->stream_id && req->data_b64 == view->data_b64 &&
                   req->op_id == view->op_id && req->finish == view->finish);
  }
}

// A command's kind is read exactly when its envelope is, and the bounded decoder finds the same
// envelope unless it refused the values' cost.
void check_command_decoders(orv::base::ByteView body) {
  using namespace orv;
  auto general = ipc::decode_envelope(body);
  auto kind = ipc::decode_kind(body);
  auto command = ipc::decode_command(body);
  const auto costly = [](const base::Error& e) {
    return base::detail_of<base::ValueBytesExceeded>(e) != nullptr;
  };
  ORV_FUZZ_CHECK(kind.ok() == general.ok() || (!kind.ok() && costly(kind.error())));
  if (kind.ok()) ORV_FUZZ_CHECK(*kind == general->kind);
  ORV_FUZZ_CHECK(command.ok() == general.ok() || (!command.ok() && costly(command.error())));
  if (command.ok()) ORV_FUZZ_CHECK(*command == *general);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orv;
  if (size == 0) return 0;
  // First byte: the largest read the stream answers (1..256); the rest is the stream.
  ChunkedStream stream{fuzz::input_bytes(data + 1, size - 1), std::size_t{data[0]} + 1};
  ChunkedStream buffered = stream;
  ipc::FrameReader reader;
  for (int frames = 0; frames < 16; ++frames) {
    auto envelope = orv::ipc::read_frame(stream);
    auto body = reader.next_body(buffered);
    ORV_FUZZ_CHECK(body.ok() == envelope.ok() || (body.ok() && !ipc::decode_envelope(*body).ok()));
    if (body.ok()) {
      check_chunk_readers(*body);
      check_command_decoders(*body);
    }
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
