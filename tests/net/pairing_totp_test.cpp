/*
 * Checks one-time codes made from a seed and a 30-second time step, along with the split of a Unix
 * time into step and second and the rule for how far two steps may differ. The published vectors
 * go from seconds through step_of into the number and the text form, so they cover the whole path.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "net/pairing/totp.hpp"

namespace orv::net::pairing {
namespace {

Seed rfc_seed() {
  Seed seed{};
  // The seed holds 20 bytes, so the copy takes the 20 digits and leaves out the terminator.
  std::memcpy(seed.data(), "12345678901234567890", seed.size());
  return seed;
}

struct Vector {
  std::uint64_t unix_secs;
  // Held as a number, so a leading zero is lost: 07081804 stands as 7081804, while the text in
  // code keeps its zero.
  std::uint32_t eight_digits;
  const char* code;
};

// The SHA-1 rows of the RFC 6238 appendix; the six-digit codes are their last six digits.
constexpr Vector VECTORS[] = {
    {59, 94287082, "287082"},         {1111111109, 7081804, "081804"},  {1111111111, 14050471, "050471"},
    {1234567890, 89005924, "005924"}, {2000000000, 69279037, "279037"}, {20000000000, 65353130, "353130"},
};

TEST(PairingTotp, ReproducesRfc6238Sha1Vectors) {
  for (const auto& v : VECTORS) {
    const auto step = step_of(v.unix_secs).step;
    EXPECT_EQ(totp(rfc_seed(), step, 8), v.eight_digits) << v.unix_secs;
    EXPECT_EQ(totp(rfc_seed(), step, 6), v.eight_digits % 1000000) << v.unix_secs;
    EXPECT_EQ(totp_code(rfc_seed(), step), v.code) << v.unix_secs;
  }
}

TEST(PairingTotp, CodesAreAlwaysSixCharactersWithLeadingZeros) {
  int small = 0;
  for (std::uint64_t step = 0; step < 3000; ++step) {
    const auto code = totp_code(rfc_seed(), step);
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(std::stoul(code), totp(rfc_seed(), step, 6));
    if (totp(rfc_seed(), step, 6) < 100000) {
      ++small;
      EXPECT_EQ(code[0], '0');
    }
  }
  // Makes sure that the loop met at least one code that needs padding.
  EXPECT_GT(small, 0);
}

TEST(PairingTotp, StepOf) {
  EXPECT_EQ(step_of(59), (StepPos{1, 29}));
  EXPECT_EQ(step_of(60), (StepPos{2, 0}));
  EXPECT_EQ(step_of(0), (StepPos{0, 0}));
}

// The rows at UINT64_MAX catch wrapping arithmetic, in which the largest step and 0 would count as
// neighbours.
TEST(PairingTotp, WindowRule) {
  struct Row {
    std::uint64_t own, other;
    bool pass;
  };
  const Row rows[] = {{7, 6, true},
                      {7, 7, true},
                      {7, 8, true},
                      {0, 1, true},
                      {1, 0, true},
                      {7, 5, false},
                      {7, 9, false},
                      {0, 2, false},
                      {UINT64_MAX, 0, false},
                      {0, UINT64_MAX, false},
                      {UINT64_MAX, UINT64_MAX - 1, true}};
  for (const auto& r : rows) EXPECT_EQ(step_in_window(r.own, r.other), r.pass) << r.own << " " << r.other;
}

}  // namespace
}  // namespace orv::net::pairing
