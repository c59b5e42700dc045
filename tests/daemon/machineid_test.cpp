/*
 * Pins the hex and SHA-256 helpers to fixed results, then compares the machine id with a digest
 * taken here directly through libsodium, so the expected hash does not come from the code under
 * test; only its conversion to text goes through hex_lower.
 */
#include "daemon/machineid.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>

#include "daemon/release.hpp"

namespace orv::daemon {
namespace {

bool is_lower_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST(Release, HexLower) {
  std::array<std::uint8_t, 3> bytes{0x00, 0xAB, 0xFF};
  EXPECT_EQ(hex_lower(bytes), "00abff");
  EXPECT_EQ(hex_lower({}), "");
}

TEST(Release, Sha256HexOfStandardInputs) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(base::as_bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(MachineId, IsDigestOfPrefixAndRawId) {
  const std::string raw = "0123456789abcdef0123456789abcdef";
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> ref{};
  const std::string input = "orv-machine-id:" + raw;
  crypto_hash_sha256(ref.data(), reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EXPECT_EQ(derive_machine_id(raw), hex_lower(ref));
  // Hashing the raw id without the prefix must give another value, so losing the prefix fails
  // here.
  EXPECT_NE(derive_machine_id(raw), sha256_hex(base::as_bytes(raw)));
}

TEST(MachineId, AlwaysLowerHex64AndIgnoresSurroundingSpace) {
  // One byte, spaces inside and around, 500 bytes, non-ASCII UTF-8: the id keeps its 64 digits
  // whatever the input's length or content.
  const std::array<std::string, 4> raws{"x", "  a b  ", std::string(500, 'Z'), "\xc3\xa9t\xc3\xa9"};
  for (const auto& raw : raws) {
    EXPECT_TRUE(is_lower_hex64(derive_machine_id(raw))) << raw;
  }
  EXPECT_EQ(derive_machine_id("abc"), derive_machine_id(" \tabc\r\n"));
  EXPECT_NE(derive_machine_id("abc"), derive_machine_id("abd"));
}

}  // namespace
}  // namespace orv::daemon
