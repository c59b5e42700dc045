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
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const char* name, const std::string& text) {
    auto p = dir_ / name;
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

}  // namespace
}  // namespace orv::platform
