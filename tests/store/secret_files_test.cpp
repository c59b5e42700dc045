// The subnet store holds the subnets' seeds, the only secrets the system keeps on disk: the
// file must be readable by its owner alone however it came to exist, and so must every
// directory the system makes on the way to it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fs.hpp"
#include "store/perch.hpp"
#include "store/subnet.hpp"
#include "support/store_temp_home.hpp"

namespace orv::store {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TempHome;

mode_t mode_of(const Path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void write_text(const Path& p, const std::string& text, mode_t mode) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

SubnetStore one_subnet() {
  SubnetStore store;
  SubnetSeed seed{};
  seed.fill(0x5a);
  EXPECT_TRUE(create_subnet(store, "home", seed, 1).ok());
  return store;
}

TEST(SecretFiles, SubnetFileOpenToOthersBeforeIsPrivateAfterASave) {
  TempHome home;
  write_text(subnet_path(), "{\"subnets\": []}", 0644);
  auto store = load_subnets();
  EXPECT_TRUE(store.subnets.empty());
  ASSERT_TRUE(save_subnets(one_subnet()).ok());
  EXPECT_EQ(mode_of(subnet_path()), 0600u);
  EXPECT_EQ(load_subnets().subnets.size(), 1u);
}

TEST(SecretFiles, StaleTemporaryFileCannotOpenTheSeedsToOthers) {
  TempHome home;
  // A temporary file left behind by an interrupted save, with wide permissions.
  Path temp = subnet_path();
  temp += ".tmp";
  write_text(temp, "left over", 0666);
  ASSERT_TRUE(save_subnets(one_subnet()).ok());
  EXPECT_EQ(mode_of(subnet_path()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(SecretFiles, FirstSaveMakesEveryMissingDirectoryPrivate) {
  TempDir dir;
  const Path root = dir.path() / "data" / "root";
  ScopedEnv env("ORV_HOME", root.string());
  ASSERT_TRUE(save_subnets(one_subnet()).ok());
  EXPECT_EQ(mode_of(dir.path() / "data"), 0700u);
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(identity_dir()), 0700u);
  EXPECT_EQ(mode_of(subnet_path()), 0600u);
}

TEST(SecretFiles, DamagedSubnetFileSetAsideStaysPrivate) {
  TempHome home;
  write_text(subnet_path(), "{\"subnets\": [ not json", 0600);
  ASSERT_TRUE(save_subnets(one_subnet()).ok());
  int set_aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(identity_dir())) {
    if (entry.path().filename().string().rfind("subnet.json.corrupt-", 0) != 0) continue;
    ++set_aside;
    EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
  }
  EXPECT_EQ(set_aside, 1);
  EXPECT_EQ(mode_of(subnet_path()), 0600u);
}

}  // namespace
}  // namespace orv::store
