// orv-broker keeps its identity private: a key file that others may read, or that holds
// anything but the key, stops it before it serves, with a line naming the file, and the file
// is left as it was.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/store_temp_home.hpp"

namespace orv::app {
namespace {

namespace fs = std::filesystem;

struct BrokerRun {
  int status = -1;
  std::string stderr_text;
};

// orv-broker on `home` (its data root), stopped by `timeout` should it serve after all.
BrokerRun run_broker(const fs::path& home) {
  const fs::path err = home / "stderr.txt";
  const std::string command = "ORV_HOME='" + home.string() + "' ORV_NTP_SERVER=off timeout -s KILL 60 '" +
                              ORV_BROKER_PROGRAM + "' --socket orv-app-identity-test-" +
                              std::to_string(::getpid()) + " --loopback 2>'" + err.string() + "'";
  BrokerRun run;
  run.status = std::system(command.c_str());
  std::ifstream in(err);
  std::stringstream text;
  text << in.rdbuf();
  run.stderr_text = text.str();
  return run;
}

TEST(BrokerIdentity, RefusesAKeyOthersMayReadOrThatIsNotTheKey) {
  struct BrokerKeyCase {
    const char* what;
    std::string content;
    fs::perms mode;
    const char* line;
  };
  const fs::perms owner = fs::perms::owner_read | fs::perms::owner_write;
  const std::vector<BrokerKeyCase> cases{
      {"group-readable", std::string(64, 'a'), owner | fs::perms::group_read,
       "may be read by others (mode 0640)"},
      {"not the key", std::string(64, 'a') + "\n", owner, "not exactly 64 lowercase hex characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir home;
    const fs::path key = home.path() / "identity" / "identity.key";
    fs::create_directories(key.parent_path());
    {
      std::ofstream out(key, std::ios::binary);
      out << c.content;
    }
    fs::permissions(key, c.mode);
    const BrokerRun run = run_broker(home.path());
    ASSERT_TRUE(WIFEXITED(run.status)) << run.stderr_text;
    EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.stderr_text;
    EXPECT_NE(run.stderr_text.find(key.string()), std::string::npos) << run.stderr_text;
    EXPECT_NE(run.stderr_text.find(c.line), std::string::npos) << run.stderr_text;
    EXPECT_FALSE(fs::exists(home.path() / "effects.log")) << "the journal was opened on a refused key";
    std::ifstream in(key, std::ios::binary);
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), c.content);
  }
}

TEST(BrokerIdentity, AWrongCommandLineServesNothing) {
  testsupport::TempDir home;
  const std::string command = "ORV_HOME='" + home.path().string() + "' timeout -s KILL 60 '" +
                              ORV_BROKER_PROGRAM + "' --port 0 2>/dev/null";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_FALSE(fs::exists(home.path() / "identity"));
}

}  // namespace
}  // namespace orv::app
