/*
 * Appends big-endian integers and length-prefixed fields to a buffer and reads them back in the
 * same order. Every read goes through read_bytes, which holds the one bounds check and moves the
 * position; the reads made of several steps restore it themselves when a later step fails.
 */
#include "net/mesh/byte_cursor.hpp"

#include "base/utf8.hpp"

namespace orv::net::mesh {

void put_u32(base::Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_u64(base::Bytes& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_bytes(base::Bytes& out, base::ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void put_field(base::Bytes& out, base::ByteView bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  // The bytes 61 62 63 come out as 00 00 00 03 61 62 63.
  put_bytes(out, bytes);
}

std::optional<std::uint32_t> ByteCursor::read_u32() {
  auto raw = read_bytes(4);
  if (!raw) return std::nullopt;
  std::uint32_t value = 0;
  // The first byte ends up highest: 00 00 01 02 gives 258.
  for (auto b : *raw) value = (value << 8) | b;
  return value;
}

std::optional<std::uint64_t> ByteCursor::read_u64() {
  auto raw = read_bytes(8);
  if (!raw) return std::nullopt;
  std::uint64_t value = 0;
  for (auto b : *raw) value = (value << 8) | b;
  return value;
}

std::optional<base::ByteView> ByteCursor::read_bytes(std::size_t n) {
  // Comparing with what remains, instead of adding n to the position, keeps a huge n from
  // overflowing. The view returned points into the caller's bytes, which must outlive it.
  if (remaining() < n) return std::nullopt;
  auto view = bytes_.subspan(pos_, n);
  pos_ += n;
  return view;
}

std::optional<base::ByteView> ByteCursor::read_field() {
  const std::size_t start = pos_;
  auto len = read_u32();
  if (!len) return std::nullopt;
  auto body = read_bytes(*len);
  if (!body) {
    // The length was already consumed, so step back over it: a prefix of 10 with 6 bytes left
    // leaves the cursor before the prefix.
    pos_ = start;
    return std::nullopt;
  }
  return body;
}

std::optional<std::string> ByteCursor::read_text_field() {
  const std::size_t start = pos_;
  auto body = read_field();
  if (!body) return std::nullopt;
  if (!base::is_valid_utf8(base::as_text(*body))) {
    // read_field has succeeded and moved past the whole field, so the rewind has to happen here.
    pos_ = start;
    return std::nullopt;
  }
  return std::string(base::as_text(*body));
}

}  // namespace orv::net::mesh
