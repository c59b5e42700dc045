/*
 * Runs the rename retry loop and whole-file replacement against scripted rename and sleep
 * functions, so refusals come on demand and no test really pauses. Errno values go in through the
 * rename lambda, while the lambdas count attempts and record the requested sleeps for comparison
 * with the policy. The last test puts real files around a rename that is always refused, to see
 * what stays on disk.
 */
#include "platform/atomic_replace.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "support/store_temp_home.hpp"

namespace orv::platform {
namespace {

using Path = std::filesystem::path;
using testsupport::TempDir;

struct RetryScript {
  std::vector<int> results;  // one per attempt; 0 = success
  int limit;
  // Milliseconds, one entry per pause between attempts, so one fewer than the attempts: ten
  // attempts give nine sleeps, the last of 2 * 9 = 18.
  std::vector<std::uint32_t> expected_sleeps;
  int expected_attempts;
  bool expected_ok;
};

TEST(AtomicReplace, RenameRetries) {
  // The EACCES row holds twelve results against a limit of 10, so a loop running one attempt too
  // long shows as a wrong count, not as an exception from at().
  const RetryScript scripts[] = {
      {{EBUSY, EBUSY, EBUSY, 0}, 10, {2, 4, 6}, 4, true},
      {std::vector<int>(12, EACCES), 10, {2, 4, 6, 8, 10, 12, 14, 16, 18}, 10, false},
      {{ENOENT}, 10, {}, 1, false},
      {{EPERM, 0}, 10, {2}, 2, true},
      {{0}, 10, {}, 1, true},
  };
  for (const auto& script : scripts) {
    int attempts = 0;
    std::vector<std::uint32_t> sleeps;
    RenameOps ops{
        [&](const Path&, const Path&) { return script.results.at(static_cast<std::size_t>(attempts++)); },
        [&](std::chrono::milliseconds d) { sleeps.push_back(static_cast<std::uint32_t>(d.count())); },
    };
    const RenameRetry retry{script.limit, is_retryable_rename_error, retry_delay_ms};
    auto status = rename_with_retry(retry, "a", "b", ops);
    EXPECT_EQ(status.ok(), script.expected_ok);
    EXPECT_EQ(attempts, script.expected_attempts);
    EXPECT_EQ(sleeps, script.expected_sleeps);
    if (!status.ok()) {
      // back() equals the last error met only because each failing script holds one repeated
      // value; a mixed script cut off by the limit would need the result at attempts - 1.
      EXPECT_EQ(status.error(), base::errno_error(script.results.back()));
    }
  }
}

TEST(AtomicReplace, RetryDelays) {
  EXPECT_EQ(retry_delay_ms(1), 2u);
  EXPECT_EQ(retry_delay_ms(9), 18u);
  EXPECT_EQ(retry_delay_ms(25), 50u);
  // Two milliseconds per attempt number reach 50 at attempt 25, and attempt 100 stays at that cap
  // instead of giving 200.
  EXPECT_EQ(retry_delay_ms(100), 50u);
  EXPECT_TRUE(is_retryable_rename_error(EACCES));
  EXPECT_TRUE(is_retryable_rename_error(EBUSY));
  EXPECT_FALSE(is_retryable_rename_error(ENOENT));
  // The overload for errors judges by kind, where the one above takes a raw errno.
  EXPECT_TRUE(is_retryable_rename_error(base::make_error(base::ErrorKind::PermissionDenied, "x")));
  EXPECT_FALSE(is_retryable_rename_error(base::make_error(base::ErrorKind::NotFound, "x")));
}

// A refused rename leaves the target as it was; the temporary file goes unless the caller keeps
// it. Without a retryable set every refusal is tried again, as often as the policy says, and
// without delays at once.
TEST(AtomicReplace, FailedRenameRemovesOrKeepsTheTemporary) {
  for (bool keep : {false, true}) {
    TempDir dir;
    const Path target = dir.path() / "t.json";
    ASSERT_TRUE(write_file(target, base::as_bytes("old")).ok());
    ReplaceOptions options;
    options.temp = dir.path() / "t.json.tmp";
    options.retry = {3, nullptr, nullptr};
    options.keep_temp_on_failure = keep;
    int calls = 0;
    std::vector<std::chrono::milliseconds> slept;
    RenameOps ops{[&](const Path&, const Path&) {
                    ++calls;
                    // ENOENT is outside the retryable set checked above, so three calls show that
                    // the null predicate lets it be retried.
                    return ENOENT;
                  },
                  [&](std::chrono::milliseconds d) { slept.push_back(d); }};
    auto status = replace_file(target, base::as_bytes("new"), options, ops);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), base::errno_error(ENOENT));
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(slept.empty());
    EXPECT_EQ(read_file(target).value(), "old");
    EXPECT_EQ(std::filesystem::exists(options.temp), keep) << keep;
  }
}

}  // namespace
}  // namespace orv::platform
