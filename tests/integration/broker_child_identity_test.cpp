// The broker child keeps its identity key private: an identity.key that others may read, or
// that holds anything but the key's 64 lowercase hex characters, stops it before it serves,
// with a line naming the file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"

extern char** environ;

namespace orv::itest {
namespace {

namespace fs = std::filesystem;

// When the spawn fails, `status` stays -1, which WIFEXITED does not take for a normal exit, so the
// caller's assertion stops the test.
struct Ended {
  int status = -1;
  std::string stderr_text;
};

// Runs the child on `dir` until it ends (a child that serves is killed at the deadline).
Ended run_child(const fs::path& dir, const std::string& socket) {
  const fs::path err = dir / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stderr goes to a file, so nobody has to drain a pipe while waiting, and the text
  // can be read once the child has ended.
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args{ORV_BROKER_CHILD, socket, dir.string()};
  // These pointers lead into the strings of `args`, which must stay alive and unchanged until the
  // spawn. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns its error number directly instead of setting errno.
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Ended ended;
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn: " << rc;
    return ended;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // With WNOHANG the call gives 0 while the child runs, and its pid once it has ended and `status`
  // is filled in.
  while (::waitpid(pid, &ended.status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &ended.status, 0);
      // This failure does not leave the function, so the stderr text is still collected for the
      // caller's message.
      ADD_FAILURE() << "the broker child served on a key it should refuse";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ifstream in(err);
  std::stringstream text;
  text << in.rdbuf();
  ended.stderr_text = text.str();
  return ended;
}

TEST(BrokerChildIdentity, RefusesAKeyOthersMayReadOrThatIsNotExactlyTheKey) {
  // Sixty-four times 'a' is itself well-formed, so the first two cases can be refused for their
  // file mode alone.
  const std::string key(64, 'a');
  struct Case {
    const char* what;
    std::string content;
    fs::perms mode;
    const char* line;
  };
  const fs::perms owner = fs::perms::owner_read | fs::perms::owner_write;
  // Each content case breaks one thing: the line feed makes 65 characters, the short key has 62,
  // and the one ending in 'g' keeps the length of 64 but leaves the hex alphabet.
  const std::vector<Case> cases{
      {"group-readable", key, owner | fs::perms::group_read, "may be read by others (mode 0640)"},
      {"world-readable", key, owner | fs::perms::group_read | fs::perms::others_read,
       "may be read by others (mode 0644)"},
      {"upper case", std::string(64, 'A'), owner, "not exactly 64 lowercase hex characters"},
      {"a trailing line feed", key + "\n", owner, "not exactly 64 lowercase hex characters"},
      {"too short", std::string(62, 'a'), owner, "not exactly 64 lowercase hex characters"},
      {"not hex", std::string(63, 'a') + "g", owner, "not exactly 64 lowercase hex characters"},
  };
  TempDir home;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A directory for each case keeps one child's stderr.txt or effects.log from being seen by the
    // next check.
    const fs::path dir = home.path() / std::to_string(n++);
    fs::create_directories(dir);
    {
      // The inner scope closes the file, so the content is written out before the child starts.
      // Binary mode keeps the bytes as given.
      std::ofstream out(dir / "identity.key", std::ios::binary);
      out << c.content;
    }
    // Sets the exact mode whatever the umask left, since the expected line quotes it, as in 0640.
    fs::permissions(dir / "identity.key", c.mode);
    const Ended ended = run_child(dir, socket_path());
    ASSERT_TRUE(WIFEXITED(ended.status)) << ended.stderr_text;
    // 2 is the status the child's `die` ends with.
    EXPECT_EQ(WEXITSTATUS(ended.status), 2);
    EXPECT_NE(ended.stderr_text.find((dir / "identity.key").string()), std::string::npos)
        << ended.stderr_text;
    EXPECT_NE(ended.stderr_text.find(c.line), std::string::npos) << ended.stderr_text;
    // The child reads its key before it binds the broker to the journal, so a refused key must
    // leave no effects.log behind.
    EXPECT_FALSE(fs::exists(dir / "effects.log")) << "the journal was opened on a refused key";
  }
}

}  // namespace
}  // namespace orv::itest
