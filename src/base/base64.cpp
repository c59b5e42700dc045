#include "base/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace orv::base {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t INVALID = 0xFF;
constexpr char PAD = '=';

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& t : table) t = INVALID;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = i;
  return table;
}
constexpr auto TABLE = make_table();

// Two symbols per 12 bits, so a group of three bytes takes two lookups instead of four.
constexpr std::array<std::array<char, 2>, 4096> make_pairs() {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = {ALPHABET[i >> 6], ALPHABET[i & 63]};
  return pairs;
}
constexpr auto PAIRS = make_pairs();

// A symbol's six bits already moved to their place in the group, for each of the four places;
// an invalid symbol sets the top bit, so one test covers the whole group.
constexpr std::uint32_t BAD = 0x80000000u;
constexpr std::array<std::uint32_t, 256> make_placed(int shift) {
  std::array<std::uint32_t, 256> placed{};
  for (std::size_t c = 0; c < 256; ++c)
    placed[c] = TABLE[c] == INVALID ? BAD : static_cast<std::uint32_t>(TABLE[c]) << shift;
  return placed;
}
constexpr auto PLACED0 = make_placed(18);
constexpr auto PLACED1 = make_placed(12);
constexpr auto PLACED2 = make_placed(6);
constexpr auto PLACED3 = make_placed(0);

Error invalid_symbol(std::size_t offset, unsigned char byte) {
  return invalid_data("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

char* b64_encode_to(ByteView bytes, char* out) {
  char* at = out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    std::memcpy(at, PAIRS[n >> 12].data(), 2);
    std::memcpy(at + 2, PAIRS[n & 0xFFF].data(), 2);
    at += 4;
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    *at++ = ALPHABET[(n >> 18) & 63];
    *at++ = ALPHABET[(n >> 12) & 63];
    *at++ = PAD;
    *at++ = PAD;
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    *at++ = ALPHABET[(n >> 18) & 63];
    *at++ = ALPHABET[(n >> 12) & 63];
    *at++ = ALPHABET[(n >> 6) & 63];
    *at++ = PAD;
  }
  return at;
}

std::string b64_encode(ByteView bytes) {
  // Sized once and filled in place: this runs on every output chunk and stream chunk.
  std::string out(b64_encoded_size(bytes.size()), '\0');
  b64_encode_to(bytes, out.data());
  return out;
}

// The checks run in a fixed order so that each malformed text gets one well-defined error:
// a stray trailing byte first, then the complete groups before the last, then the last group.
Result<Bytes> b64_decode(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t len = text.size();
  const std::size_t rem = len % 4;
  if (rem == 1) {
    unsigned char last = in[len - 1];
    if (last != PAD && TABLE[last] == INVALID) return invalid_symbol(len - 1, last);
  }
  // The last group may carry padding, so it is decoded separately even when complete.
  std::size_t body = len - rem;
  if (rem == 0) body = body >= 4 ? body - 4 : 0;

  Bytes out;
  out.reserve(len / 4 * 3 + 3);
  out.resize(body / 4 * 3);
  std::uint8_t* at = out.data();
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t n = PLACED0[in[i]] | PLACED1[in[i + 1]] | PLACED2[in[i + 2]] | PLACED3[in[i + 3]];
    if ((n & BAD) != 0) {
      for (std::size_t k = 0; k < 4; ++k)
        if (TABLE[in[i + k]] == INVALID) return invalid_symbol(i + k, in[i + k]);
    }
    at[0] = static_cast<std::uint8_t>(n >> 16);
    at[1] = static_cast<std::uint8_t>(n >> 8);
    at[2] = static_cast<std::uint8_t>(n);
    at += 3;
  }

  std::size_t morsels_count = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  unsigned char last_symbol = 0;
  std::array<std::uint8_t, 4> morsels{};
  for (std::size_t k = 0; body + k < len; ++k) {
    unsigned char b = in[body + k];
    if (b == PAD) {
      // Padding may only follow at least two symbols of the group.
      if (k < 2) return invalid_symbol(body + k, b);
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    if (padding > 0) return invalid_symbol(body + first_padding, static_cast<unsigned char>(PAD));
    std::uint8_t v = TABLE[b];
    if (v == INVALID) return invalid_symbol(body + k, b);
    last_symbol = b;
    morsels[morsels_count++] = v;
  }
  if (len > 0 && morsels_count < 2) {
    return invalid_data("Invalid input length: " + std::to_string(body + morsels_count));
  }
  if ((padding + morsels_count) % 4 != 0) return invalid_data("Invalid padding");

  const std::size_t tail_bytes = morsels_count * 6 / 8;
  std::uint32_t n = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                    (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  std::uint32_t mask = tail_bytes >= 4 ? 0 : (~std::uint32_t{0} >> (tail_bytes * 8));
  if ((n & mask) != 0) {
    return invalid_data("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                        std::to_string(body + morsels_count - 1) + ".");
  }
  for (std::size_t k = 0; k < tail_bytes; ++k) out.push_back(static_cast<std::uint8_t>(n >> (24 - 8 * k)));
  return out;
}

}  // namespace orv::base
