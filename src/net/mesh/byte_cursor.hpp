#pragma once
// Big-endian integers and length-prefixed fields, as the mesh messages carry them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace orv::net::mesh {

void put_u32(base::Bytes& out, std::uint32_t value);
void put_u64(base::Bytes& out, std::uint64_t value);
void put_bytes(base::Bytes& out, base::ByteView bytes);
// A u32 byte length, then the bytes.
void put_field(base::Bytes& out, base::ByteView bytes);
inline void put_text_field(base::Bytes& out, std::string_view text) { put_field(out, base::as_bytes(text)); }

// A reader over bytes that never reads past the end; the position only moves on success, so
// a failed read leaves the cursor where it was.
class ByteCursor {
 public:
  explicit ByteCursor(base::ByteView bytes) : bytes_(bytes) {}

  std::optional<std::uint32_t> read_u32();
  std::optional<std::uint64_t> read_u64();
  std::optional<base::ByteView> read_bytes(std::size_t n);
  std::optional<base::ByteView> read_field();
  // A field that must hold valid UTF-8.
  std::optional<std::string> read_text_field();

  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  base::ByteView bytes_;
  std::size_t pos_ = 0;
};

}  // namespace orv::net::mesh
