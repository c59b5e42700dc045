/*
 * Checks the search for an identifier in a list of files: the first usable file gives its trimmed
 * text, while missing, blank and overlong files are passed over. The fixture gives each test a new
 * temporary directory and removes it afterwards.
 */
#include "platform/machine_guid.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <fstream>

namespace orv::platform {
namespace {

class MachineGuidFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orv-guid-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real directory name only after
    // this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const char* name, const std::string& text) {
    auto p = dir_ / name;
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // the path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(MachineGuidFiles, FirstNonBlankFileWinsTrimmed) {
  std::array<std::filesystem::path, 2> paths{write("a", "  \n"), write("b", "\t abc123 \n")};
  EXPECT_EQ(machine_guid_from(paths), "abc123");
  std::array<std::filesystem::path, 2> first{write("c", "xyz\n"), paths[1]};
  EXPECT_EQ(machine_guid_from(first), "xyz");
}

TEST_F(MachineGuidFiles, MissingOrBlankEverywhereGivesNone) {
  std::array<std::filesystem::path, 2> paths{dir_ / "missing", write("blank", " \r\n ")};
  EXPECT_EQ(machine_guid_from(paths), std::nullopt);
  EXPECT_EQ(machine_guid_from({}), std::nullopt);
}

// The identifier buffer holds 256 bytes: a file beyond that is no identifier, whatever the
// white space around it.
TEST_F(MachineGuidFiles, FileLongerThan256BytesCountsAsNone) {
  std::array<std::filesystem::path, 1> at_limit{write("fits", std::string(256, 'a'))};
  EXPECT_EQ(machine_guid_from(at_limit), std::string(256, 'a'));
  std::array<std::filesystem::path, 1> over{write("over", std::string(257, 'b'))};
  EXPECT_EQ(machine_guid_from(over), std::nullopt);
  // Two spaces and 255 letters make 257 bytes. Trimmed it would fit, so the limit counts the raw
  // file.
  std::array<std::filesystem::path, 1> padded{write("padded", "  " + std::string(255, 'c'))};
  EXPECT_EQ(machine_guid_from(padded), std::nullopt);
  // An overlong file does not end the search.
  std::array<std::filesystem::path, 2> next{write("huge", std::string(100000, 'd')), write("next", "xyz")};
  EXPECT_EQ(machine_guid_from(next), "xyz");
}

}  // namespace
}  // namespace orv::platform
