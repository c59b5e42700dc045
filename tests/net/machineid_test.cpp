/*
 * Checks how a raw machine id is turned into a 64-digit hex id and how a raw id is kept in a file
 * under the data root. The first tests derive ids from fixed strings and touch no files. The
 * others use a fixture that points ORV_HOME at a fresh directory, and the last one ties both
 * halves together. ORV_HOME belongs to the whole process, so these tests must not run side by side
 * in one process.
 */
#include "net/mesh/machineid.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/hex.hpp"
#include "platform/env.hpp"
#include "proto/digest.hpp"

namespace orv::net::mesh {
namespace {

bool is_lower_hex64(const std::string& s) { return s.size() == 64 && base::is_lower_hex(s); }

TEST(MachineId, IsDigestOfPrefixAndRawId) {
  const std::string raw = "0123456789abcdef0123456789abcdef";
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> ref{};
  const std::string input = "orv-machine-id:" + raw;
  crypto_hash_sha256(ref.data(), reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EXPECT_EQ(derive_machine_id(raw), base::hex_encode(ref));
  // The digest of the raw id alone must differ, which shows that the prefix really goes into the
  // hash.
  EXPECT_NE(derive_machine_id(raw), base::hex_encode(proto::sha256(base::as_bytes(raw))));
}

TEST(MachineId, AlwaysLowerHex64AndIgnoresSurroundingSpace) {
  const std::array<std::string, 4> raws{"x", "  a b  ", std::string(500, 'Z'), "\xc3\xa9t\xc3\xa9"};
  for (const auto& raw : raws) {
    EXPECT_TRUE(is_lower_hex64(derive_machine_id(raw))) << raw;
  }
  EXPECT_EQ(derive_machine_id("abc"), derive_machine_id(" \tabc\r\n"));
  EXPECT_NE(derive_machine_id("abc"), derive_machine_id("abd"));
}

}  // namespace
}  // namespace orv::net::mesh

namespace orv::net::mesh {
namespace {

class MachineIdFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orv-mid-XXXXXX").string();
    // mkdtemp replaces the X characters in the string's own buffer, so tmpl holds the real
    // directory name afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    const char* old = std::getenv("ORV_HOME");
    // Copied before the variable is changed, because the pointer from getenv may not outlast that
    // change.
    if (old) old_home_ = old;
    platform::env_set("ORV_HOME", dir_.c_str());
  }
  void TearDown() override {
    if (old_home_)
      platform::env_set("ORV_HOME", old_home_->c_str());
    else
      platform::env_set("ORV_HOME", std::nullopt);
    std::filesystem::remove_all(dir_);
  }
  std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::filesystem::path dir_;
  // Empty when ORV_HOME was not set, so that TearDown can tell an unset variable from an empty
  // one.
  std::optional<std::string> old_home_;
};

TEST_F(MachineIdFile, CreatedWhenMissingAndReadBackAfterwards) {
  auto first = machine_id_file();
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_lower_hex64(*first));
  const auto path = dir_ / "identity" / "machine-id";
  EXPECT_EQ(read(path), *first);  // bare text, no newline
  // A second call must return the stored id; generating a new one would change the machine's
  // identity.
  EXPECT_EQ(machine_id_file(), first);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "identity" / "machine-id.tmp"));
}

TEST_F(MachineIdFile, ExistingContentIsTrimmedAndKept) {
  std::filesystem::create_directories(dir_ / "identity");
  std::ofstream(dir_ / "identity" / "machine-id") << "  my-raw-id\n";
  EXPECT_EQ(machine_id_file(), "my-raw-id");
  // Trimming applies to the returned value only, and the file keeps its bytes.
  EXPECT_EQ(read(dir_ / "identity" / "machine-id"), "  my-raw-id\n");
}

TEST_F(MachineIdFile, BlankFileIsReplaced) {
  std::filesystem::create_directories(dir_ / "identity");
  std::ofstream(dir_ / "identity" / "machine-id") << " \n\t";
  auto id = machine_id_file();
  ASSERT_TRUE(id);
  EXPECT_TRUE(is_lower_hex64(*id));
  EXPECT_EQ(read(dir_ / "identity" / "machine-id"), *id);
}

TEST_F(MachineIdFile, UnwritablePlaceGivesNone) {
  // A regular file stands where the parent directory should be, so creating the id fails whatever
  // rights the test runs with.
  std::ofstream(dir_ / "not-a-dir") << "x";
  EXPECT_EQ(machine_id_file_at(dir_ / "not-a-dir" / "machine-id"), std::nullopt);
}

TEST_F(MachineIdFile, MachineIdIsDerivedAndStable) {
  auto a = machine_id();
  ASSERT_TRUE(a);
  EXPECT_TRUE(is_lower_hex64(*a));
  EXPECT_EQ(machine_id(), a);
  // Registry first, then the file. When the file is used, machine_id() above has already created
  // it, so this reads the same raw id.
  auto raw = machine_id_from_registry();
  if (!raw) raw = machine_id_file();
  ASSERT_TRUE(raw);
  EXPECT_EQ(*a, derive_machine_id(*raw));
}

}  // namespace
}  // namespace orv::net::mesh
