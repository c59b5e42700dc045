#pragma once
// IPC frames: a 4-byte big-endian body length, then the envelope's compact JSON text.
//
// read_frame/write_frame work on any stream with
//   Result<size_t> read_some(std::span<uint8_t>)   (0 = end of stream)
//   Result<size_t> write_some(ByteView)
// such as platform::LocalStream. The length limit is checked before a body byte is read or
// written; the reader grows its buffer as bytes arrive, so a peer that announces 16 MiB and
// then goes quiet pins only what it actually sent.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "ipc/frame.hpp"

namespace orv::ipc {

inline constexpr std::uint32_t MAX_FRAME_LEN = 16777216;

template <class S>
concept FrameReadable = requires(S& s, std::span<std::uint8_t> buf) {
  { s.read_some(buf) } -> std::same_as<base::Result<std::size_t>>;
};
template <class S>
concept FrameWritable = requires(S& s, base::ByteView bytes) {
  { s.write_some(bytes) } -> std::same_as<base::Result<std::size_t>>;
};

// "frame too large: {} bytes"
base::Error frame_too_large(std::uint64_t length);
// The body text of one envelope, or invalid data (a body above the limit included).
base::Result<std::string> encode_envelope(const Envelope& envelope);
// Reads the envelope straight from the body text: its own three keys may not repeat.
base::Result<Envelope> decode_envelope(base::ByteView body);

// What decoding a command of `length` bytes may build: DECODE_FACTOR times its text, and at least
// DECODE_FLOOR, so that a server's memory for each frame it decodes is a small multiple of the
// frame (values of a few bytes of text each would cost twenty times as much).
inline constexpr std::size_t DECODE_FACTOR = 2;
inline constexpr std::size_t DECODE_FLOOR = 256 * 1024;
std::size_t decode_bytes(std::size_t length);
// decode_envelope for a command a server was sent: a body whose values would take more than
// decode_bytes(body.size()) is refused, as invalid data with a base::ValueBytesExceeded detail,
// once what was built reaches that.
base::Result<Envelope> decode_command(base::ByteView body);
// The kind of the envelope in `body`, which fails exactly when decode_envelope does (or, with a
// base::ValueBytesExceeded detail, when the envelope's own keys take more than decode_bytes):
// the payload is read and checked but not built.
base::Result<std::string> decode_kind(base::ByteView body);

namespace codec_detail {

template <class S>
base::Status read_exact(S& stream, std::uint8_t* at, std::size_t n) {
  while (n > 0) {
    ORV_TRY_ASSIGN(std::size_t got, stream.read_some(std::span<std::uint8_t>(at, n)));
    if (got == 0) return base::Error{base::ErrorKind::UnexpectedEnd, "failed to fill whole buffer"};
    at += got;
    n -= got;
  }
  return base::ok();
}

template <class S>
base::Status write_all(S& stream, base::ByteView bytes) {
  while (!bytes.empty()) {
    ORV_TRY_ASSIGN(std::size_t put, stream.write_some(bytes));
    if (put == 0) return base::Error{base::ErrorKind::WriteZero, "failed to write whole buffer"};
    bytes = bytes.subspan(put);
  }
  return base::ok();
}

inline constexpr std::size_t FIRST_CHUNK = 64 * 1024;

}  // namespace codec_detail

template <FrameReadable S>
base::Result<Envelope> read_frame(S& stream) {
  std::array<std::uint8_t, 4> header{};
  ORV_TRY(codec_detail::read_exact(stream, header.data(), header.size()));
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (length > MAX_FRAME_LEN) return frame_too_large(length);
  base::Bytes body;
  std::size_t filled = 0;
  while (filled < length) {
    if (body.size() == filled) {
      std::size_t next = std::min<std::size_t>(length, std::max(codec_detail::FIRST_CHUNK, body.size() * 2));
      body.resize(next);
    }
    ORV_TRY_ASSIGN(std::size_t got,
                   stream.read_some(std::span<std::uint8_t>(body.data() + filled, body.size() - filled)));
    if (got == 0) return base::Error{base::ErrorKind::UnexpectedEnd, "failed to fill whole buffer"};
    filled += got;
  }
  return decode_envelope(base::ByteView(body.data(), length));
}

// Writes a frame already encoded whole (length prefix included), in one write.
template <FrameWritable S>
base::Status write_encoded_frame(S& stream, base::ByteView frame) {
  ORV_TRY(codec_detail::write_all(stream, frame));
  if constexpr (requires {
                  { stream.flush() } -> std::same_as<base::Status>;
                }) {
    ORV_TRY(stream.flush());
  }
  return base::ok();
}

template <FrameWritable S>
base::Status write_frame(S& stream, const Envelope& envelope) {
  ORV_TRY_ASSIGN(std::string body, encode_envelope(envelope));
  const auto length = static_cast<std::uint32_t>(body.size());
  // The length and the body go out in one write: written apart, a reader blocked on the frame
  // wakes for the four length bytes, finds no body yet and sleeps again, which costs a whole
  // extra wake-up on every request.
  std::string frame;
  frame.reserve(4 + body.size());
  frame.push_back(static_cast<char>(length >> 24));
  frame.push_back(static_cast<char>(length >> 16));
  frame.push_back(static_cast<char>(length >> 8));
  frame.push_back(static_cast<char>(length));
  frame.append(body);
  return write_encoded_frame(stream, base::as_bytes(frame));
}

}  // namespace orv::ipc
