// The node's identity key file: read only when private and exactly the key, written once and
// never replaced.

#include "store/identity_key.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/store_temp_home.hpp"

namespace orv::store {
namespace {

namespace fs = std::filesystem;

// Writes the text and then sets the mode explicitly, so the umask has no say in the permissions
// under test.
void put(const fs::path& file, const std::string& text, fs::perms mode) {
  {
    // The inner scope closes the stream, so the text is flushed before the mode changes and before
    // a caller reads the file.
    std::ofstream out(file, std::ios::binary);
    out << text;
  }
  fs::permissions(file, mode);
}

constexpr fs::perms OWNER = fs::perms::owner_read | fs::perms::owner_write;

TEST(IdentityKey, ReadsAPrivateKeyOfExactly64LowercaseHex) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "identity.key";
  // 62 zeros and "0f" make 64 digits, two for each of the 32 bytes. The last pair lands in byte
  // 31, so the bytes follow the order of the text.
  put(file, std::string(62, '0') + "0f", OWNER);
  auto secret = read_identity_key(file);
  ASSERT_TRUE(secret.ok()) << secret.error().message;
  IdentitySecret expected{};
  expected[31] = 0x0f;
  EXPECT_EQ(*secret, expected);
}

TEST(IdentityKey, RefusesWhatOthersMayReadOrWhatIsNotExactlyTheKey) {
  struct IdentityRefusalCase {
    const char* what;
    std::string content;
    fs::perms mode;
    std::string line;
  };
  const std::string key(64, 'a');
  // The modes are octal sums: 0600 with group read 0040 gives 0640, and with others read 0004
  // gives 0604. The content rows differ from a good key by letter case, one extra byte, one
  // missing byte, or having no bytes, so even a trailing line feed is refused and not trimmed.
  const std::vector<IdentityRefusalCase> cases{
      {"group-readable", key, OWNER | fs::perms::group_read,
       "may be read by others (mode 0640); it must be owner-only"},
      {"world-readable", key, OWNER | fs::perms::others_read, "may be read by others (mode 0604)"},
      {"upper case", std::string(64, 'A'), OWNER, "not exactly 64 lowercase hex characters"},
      {"a line feed", key + "\n", OWNER, "not exactly 64 lowercase hex characters"},
      {"short", std::string(63, 'a'), OWNER, "not exactly 64 lowercase hex characters"},
      {"empty", "", OWNER, "not exactly 64 lowercase hex characters"},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir.path() / "identity.key";
    // The path is reused, so the previous file goes first and neither its content nor its mode
    // carries over. On the first pass there is nothing to remove, which is not an error.
    fs::remove(file);
    put(file, c.content, c.mode);
    auto secret = read_identity_key(file);
    ASSERT_FALSE(secret.ok());
    EXPECT_NE(secret.error().message.find(file.string()), std::string::npos) << secret.error().message;
    EXPECT_NE(secret.error().message.find(c.line), std::string::npos) << secret.error().message;
  }
}

TEST(IdentityKey, AMissingFileIsNotFound) {
  testsupport::TempDir dir;
  auto secret = read_identity_key(dir.path() / "none.key");
  ASSERT_FALSE(secret.ok());
  // The kind tells an absent key apart from one that exists but is refused.
  EXPECT_EQ(secret.error().kind, base::ErrorKind::NotFound);
  EXPECT_NE(secret.error().message.find("cannot read"), std::string::npos);
}

TEST(IdentityKey, CreatedOwnerOnlyInAPrivateDirectoryAndNeverReplaced) {
  testsupport::TempDir dir;
  // The "identity" directory does not exist yet, so the call has to create it as well as the key.
  const fs::path file = dir.path() / "identity" / "identity.key";
  IdentitySecret first{};
  first.fill(0x11);
  IdentitySecret second{};
  second.fill(0x22);
  auto loaded = load_or_create_identity_key(file, first);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(*loaded, first);
  // The mask keeps just the nine read, write and execute bits, so a set-group-ID or sticky bit
  // cannot upset the comparison.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, OWNER);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // A second start keeps the key it found.
  auto again = load_or_create_identity_key(file, second);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(*again, first);
  // Unlike load_or_create_identity_key, which returns the key it finds, create_identity_key fails
  // when the file exists and must leave the first key in place.
  base::Status replaced = create_identity_key(file, second);
  ASSERT_FALSE(replaced.ok());
  EXPECT_NE(replaced.error().message.find("already exists"), std::string::npos);
  EXPECT_EQ(*read_identity_key(file), first);
  // Nothing is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    names.push_back(entry.path().filename());
  // Comparing the whole listing would also reveal a temporary file left by the write.
  EXPECT_EQ(names, std::vector<std::string>{"identity.key"});
}

TEST(IdentityKey, AKeyOthersMayReadIsRefusedNotReplaced) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "identity.key";
  put(file, std::string(64, 'b'), OWNER | fs::perms::group_read);
  IdentitySecret fresh{};
  auto loaded = load_or_create_identity_key(file, fresh);
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().message.find("may be read by others"), std::string::npos);
  // Read with a plain stream, because read_identity_key refuses this mode and could not show that
  // the content is unchanged.
  std::ifstream in(file);
  std::string text;
  in >> text;
  EXPECT_EQ(text, std::string(64, 'b'));
}

}  // namespace
}  // namespace orv::store
