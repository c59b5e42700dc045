#include "proto/edwards_point.hpp"

#include <cstddef>

namespace orv::proto {

namespace {

// Field elements modulo p = 2^255 - 19 in sixteen signed limbs of 16 bits. Limbs may run out of
// range between operations; multiplication and canonical packing bring them back. Speed does
// not matter here (one check per received key) and the inputs are public, so the code favours
// being plainly right over constant time.
using Fe = std::array<std::int64_t, 16>;

constexpr Fe fe_from_small(std::int64_t v) {
  Fe r{};
  r[0] = v;
  return r;
}

void carry(Fe& o) {
  for (std::size_t i = 0; i < 16; ++i) {
    std::int64_t c = o[i] >> 16;  // floor division, also for negative limbs
    o[i] -= c * 65536;
    if (i < 15) {
      o[i + 1] += c;
    } else {
      o[0] += 38 * c;  // 2^256 is 38 modulo p
    }
  }
}

Fe add(const Fe& a, const Fe& b) {
  Fe r;
  for (std::size_t i = 0; i < 16; ++i) r[i] = a[i] + b[i];
  return r;
}

Fe sub(const Fe& a, const Fe& b) {
  Fe r;
  for (std::size_t i = 0; i < 16; ++i) r[i] = a[i] - b[i];
  return r;
}

Fe mul(const Fe& a, const Fe& b) {
  std::array<std::int64_t, 31> t{};
  for (std::size_t i = 0; i < 16; ++i)
    for (std::size_t j = 0; j < 16; ++j) t[i + j] += a[i] * b[j];
  for (std::size_t i = 0; i < 15; ++i) t[i] += 38 * t[i + 16];
  Fe r;
  for (std::size_t i = 0; i < 16; ++i) r[i] = t[i];
  carry(r);
  carry(r);
  return r;
}

Fe square(const Fe& a) { return mul(a, a); }

// The canonical 32-byte form: fully carried, then reduced below p.
std::array<std::uint8_t, 32> pack(const Fe& n) {
  Fe t = n;
  carry(t);
  carry(t);
  carry(t);
  // Now 0 <= t < 2^256 = 2p + 38, so at most two subtractions of p are needed.
  constexpr std::array<std::int64_t, 16> p = {0xffed, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff,
                                              0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0x7fff};
  for (int round = 0; round < 2; ++round) {
    Fe m;
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < 16; ++i) {
      std::int64_t d = t[i] - p[i] - borrow;
      borrow = d < 0 ? 1 : 0;
      m[i] = d + borrow * 65536;
    }
    if (borrow == 0) t = m;
  }
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 16; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(t[i] & 0xff);
    out[2 * i + 1] = static_cast<std::uint8_t>((t[i] >> 8) & 0xff);
  }
  return out;
}

bool equal(const Fe& a, const Fe& b) { return pack(a) == pack(b); }

// The low 255 bits, little-endian; a value at or above p is reduced by the arithmetic itself.
Fe unpack(const std::array<std::uint8_t, 32>& s) {
  Fe r;
  for (std::size_t i = 0; i < 16; ++i) r[i] = s[2 * i] + (static_cast<std::int64_t>(s[2 * i + 1]) << 8);
  r[15] &= 0x7fff;
  return r;
}

// base^exponent, the exponent given little-endian.
Fe power(const Fe& base, const std::array<std::uint8_t, 32>& exponent) {
  Fe result = fe_from_small(1);
  for (int bit = 255; bit >= 0; --bit) {
    result = square(result);
    if ((exponent[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1) result = mul(result, base);
  }
  return result;
}

// Exponents that differ from all-ones bytes only at both ends.
constexpr std::array<std::uint8_t, 32> ones_exponent(std::uint8_t low, std::uint8_t high) {
  std::array<std::uint8_t, 32> e{};
  for (auto& b : e) b = 0xff;
  e[0] = low;
  e[31] = high;
  return e;
}

constexpr auto P_MINUS2 = ones_exponent(0xeb, 0x7f);        // p - 2: inversion
constexpr auto P_MINUS5_OVER8 = ones_exponent(0xfd, 0x0f);  // (p - 5) / 8 = 2^252 - 3: square roots

// d = -121665 / 121666, computed once rather than copied in as a constant.
const Fe& curve_d() {
  static const Fe d =
      mul(sub(fe_from_small(0), fe_from_small(121665)), power(fe_from_small(121666), P_MINUS2));
  return d;
}

}  // namespace

bool decodes_to_curve_point(const std::array<std::uint8_t, 32>& encoding) {
  // -x^2 + y^2 = 1 + d x^2 y^2, so x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1 (v is never
  // zero because d is not a square). With the candidate x = u v^3 (u v^7)^((p-5)/8), u / v is
  // a square exactly when v x^2 is u or -u (the latter fixed by a factor sqrt(-1)).
  const Fe one = fe_from_small(1);
  Fe y = unpack(encoding);
  Fe y2 = square(y);
  Fe u = sub(y2, one);
  Fe v = add(mul(curve_d(), y2), one);
  Fe v3 = mul(square(v), v);
  Fe v7 = mul(square(v3), v);
  Fe x = mul(mul(u, v3), power(mul(u, v7), P_MINUS5_OVER8));
  Fe vx2 = mul(v, square(x));
  return equal(vx2, u) || equal(vx2, sub(fe_from_small(0), u));
}

}  // namespace orv::proto
