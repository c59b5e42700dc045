#include "platform/exec_candidates.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "support/pipe_ends.hpp"

namespace orv::platform {
namespace {

struct CandidatesCase {
  const char* name;
  std::string program;
  std::vector<std::string> env;
  std::vector<std::string> want;
};

// A path is taken as it is; a bare name is searched in the child's PATH, whose empty entries
// mean the current directory, as execvp reads them.
TEST(ExecCandidates, SearchesTheChildsPathForABareNameOnly) {
  const std::vector<CandidatesCase> cases = {
      {"absolute path", "/bin/sh", {"PATH=/nowhere"}, {"/bin/sh"}},
      {"relative path", "./run", {"PATH=/nowhere"}, {"./run"}},
      {"empty name", "", {"PATH=/a"}, {""}},
      {"child's PATH", "sh", {"HOME=/h", "PATH=/a:/b"}, {"/a/sh", "/b/sh"}},
      {"empty entries", "sh", {"PATH=:/a::"}, {"./sh", "/a/sh", "./sh", "./sh"}},
      {"last PATH wins", "sh", {"PATH=/a", "PATH=/b"}, {"/b/sh"}},
      {"a name that only starts PATH", "sh", {"PATHS=/x", "PATH=/a"}, {"/a/sh"}},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_candidates(c.program, c.env), c.want) << c.name;
}

TEST(ExecCandidates, FallsBackToOurPathThenTheDefault) {
  const std::optional<std::string> saved = env_raw("PATH");
  env_set("PATH", std::string("/ours"));
  EXPECT_EQ(exec_candidates("sh", {"HOME=/h"}), (std::vector<std::string>{"/ours/sh"}));
  env_set("PATH", std::nullopt);
  EXPECT_EQ(exec_candidates("sh", {}), (std::vector<std::string>{"/bin/sh", "/usr/bin/sh"}));
  env_set("PATH", saved);
}

TEST(ExecCandidates, CPointersEndWithANull) {
  std::vector<std::string> texts = {"a", "bc"};
  const auto ptrs = c_pointers(texts);
  ASSERT_EQ(ptrs.size(), 3u);
  EXPECT_STREQ(ptrs[0], "a");
  EXPECT_STREQ(ptrs[1], "bc");
  EXPECT_EQ(ptrs[2], nullptr);
}

// Nothing here can be run, so exec_first returns (in this process) with the errno that says why:
// a file found but not executable outweighs later misses, as execvp reports it.
TEST(ExecFirst, ReportsWhyNoCandidateRan) {
  const auto dir = std::filesystem::temp_directory_path() / ("orv-exec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto plain = dir / "plain";
  ASSERT_TRUE(write_file(plain, base::as_bytes("not a program")).ok());
  std::filesystem::permissions(plain,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::vector<std::string> missing = {(dir / "none").string(), (dir / "plain" / "below").string()};
  std::vector<std::string> denied = {(dir / "none").string(), plain.string(), (dir / "none2").string()};
  char arg0[] = "x";
  char* argv[] = {arg0, nullptr};
  char* envp[] = {nullptr};
  auto missing_ptrs = c_pointers(missing);
  auto denied_ptrs = c_pointers(denied);
  const int missing_err = exec_first(missing_ptrs, argv, envp);
  EXPECT_TRUE(missing_err == ENOENT || missing_err == ENOTDIR) << missing_err;
  EXPECT_EQ(exec_first(denied_ptrs, argv, envp), EACCES);
  std::filesystem::remove_all(dir);
}

// The report pipe closes at the child's exec, so what was read before the close tells the parent
// whether the program started (nothing), or why it did not (a whole report, or a cut one).
TEST(ReadStartReport, ReadsUntilThePipeCloses) {
  struct ReportCase {
    const char* name;
    std::string written;
    std::size_t want;
  };
  const std::vector<ReportCase> cases = {{"started", "", 0},
                                         {"cut report", "ab", 2},
                                         {"whole report", "abcd", 4},
                                         {"more than asked", "abcdef", 4}};
  for (const auto& c : cases) {
    auto pipe = testsupport::make_pipe();
    ASSERT_EQ(::write(pipe.write.get(), c.written.data(), c.written.size()),
              static_cast<ssize_t>(c.written.size()));
    pipe.write = Fd();
    char out[4] = {};
    EXPECT_EQ(read_start_report(pipe.read, out, sizeof out), c.want) << c.name;
    EXPECT_EQ(std::string(out, c.want), c.written.substr(0, c.want)) << c.name;
  }
}

}  // namespace
}  // namespace orv::platform
