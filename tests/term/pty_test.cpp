/*
 * Runs real shell scripts under a pseudo-terminal and checks what a session reports about exit
 * codes, output, input, size changes, kills and errors. In most tests spawn_sh starts a script,
 * start_reader feeds its output to an Output, and the test waits for a certain text there before
 * its next step. That text is what orders the test against the program. Waits for output and for
 * the program's end have a deadline, so a stuck program fails its test.
 */
#include "term/pty.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/owned_thread.hpp"
#include "support/await_or_exit.hpp"
#include "support/eventually.hpp"
#include "support/process_ended.hpp"
#include "term/reader.hpp"

namespace orv::term {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An upper bound and not a delay: a wait returns as soon as its condition holds.
constexpr auto DEADLINE = testsupport::PEER_DEADLINE;

// The failed step a terminal error names; none for any other error.
std::optional<PtyErrorKind> pty_failure_kind(const base::Error& error) {
  const PtyError* failure = base::detail_of<PtyError>(error);
  if (failure == nullptr) return std::nullopt;
  return failure->kind;
}

// Collects a session's output as the broker's sink would.
struct Output {
  // Guards text and sizes, which the sink changes while the test thread looks at them.
  std::mutex mutex;
  std::condition_variable changed;
  std::string text;
  std::vector<std::size_t> sizes;

  // The function holds a bare `this`, so the Output must outlive the reader; the tests declare it
  // first, which destroys it last.
  OutputSink sink() {
    return [this](base::ByteView chunk) {
      std::lock_guard lock(mutex);
      text.append(base::as_text(chunk));
      sizes.push_back(chunk.size());
      changed.notify_all();
    };
  }
  // The caller must hold the mutex. The search resumes one byte after a hit, so overlapping
  // matches count: `aa` occurs twice in `aaa`. It runs over the joined text, so a needle split
  // between chunks is still found.
  std::size_t occurrences_locked(const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  // Counts everything received so far, including text from before the call, so a repeated text
  // needs `times` to be told from its first appearance. False means the deadline passed.
  bool wait_for(const std::string& needle, std::size_t times = 1) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, DEADLINE, [&] { return occurrences_locked(needle) >= times; });
  }
  std::string snapshot() {
    std::lock_guard lock(mutex);
    return text;
  }
};

// Gives null after a failed spawn. A fatal assertion cannot be used in a function that returns a
// value, so each caller asserts the session before using it.
std::shared_ptr<PtySession> spawn_sh(const std::string& script, PtySize size = pty_size(24, 80),
                                     std::optional<std::string> cwd = std::nullopt,
                                     std::map<std::string, std::string> env = {}) {
  auto session = spawn_pty("sh", {"-c", script}, size, cwd, env);
  EXPECT_TRUE(session.ok()) << (session.ok() ? "" : session.error().message);
  return session.ok() ? *session : nullptr;
}

// Waits for the program's end on a thread of its own, so a program that never ends fails the
// test (after killing it, which also lets the waiter be joined) instead of hanging it.
std::optional<std::uint32_t> wait_with_deadline(const std::shared_ptr<PtySession>& session) {
  // Declared before the waiter that refers to it, so it still exists when the waiter is joined.
  std::promise<std::optional<std::uint32_t>> result;
  auto future = result.get_future();
  base::OwnedThread waiter([&] {
    auto status = session->wait();
    // A failed wait gives none, as a missed deadline does, so comparing the result with an exit
    // code fails in both cases.
    result.set_value(status.ok() ? std::optional<std::uint32_t>(status->exit_code) : std::nullopt);
  });
  if (future.wait_for(DEADLINE) != std::future_status::ready) {
    ADD_FAILURE() << "program did not end";
    (void)session->kill();
    return std::nullopt;
  }
  return future.get();
}

TEST(PtySession, ReportsTheExitCode) {
  auto session = spawn_sh("exit 3");
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->pid().has_value());
  EXPECT_GT(*session->pid(), 0u);
  EXPECT_EQ(wait_with_deadline(session), 3u);
  // A second wait returns the same status.
  EXPECT_EQ(wait_with_deadline(session), 3u);
}

// The 100000 bytes exceed twelve full chunks (12 × 8192 = 98304), so a reader that keeps the limit
// needs at least 13 sink calls.
TEST(PtySession, OutputReachesTheSinkInChunksOfAtMost8192Bytes) {
  auto session = spawn_sh("head -c 100000 /dev/zero | tr '\\0' a; printf END");
  ASSERT_TRUE(session);
  Output out;
  auto reader = start_reader(*session, out.sink());
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(out.wait_for("END"));
  EXPECT_EQ(wait_with_deadline(session), 0u);
  // Seeing END does not prove that nothing follows it; the exact comparison needs the output to
  // have ended.
  ASSERT_TRUE(reader->wait_finished_for(DEADLINE)) << "reader did not see the end of output";
  // The fields are read directly from here on; wait_for or snapshot would lock the same mutex
  // again.
  std::lock_guard lock(out.mutex);
  EXPECT_EQ(out.text, std::string(100000, 'a') + "END");
  for (std::size_t n : out.sizes) EXPECT_LE(n, READ_BUFFER_SIZE);
}

// `ESC [ 6 n` asks a terminal for its cursor position, and the reply is `ESC [ row ; column R`.
// For 1;1 that is six bytes, 1b 5b 31 3b 31 52, hence `head -c 6`. Outside raw mode the program
// would not get the reply until a newline came.
TEST(PtySession, AnswersCursorQueriesIncludingASplitOne) {
  // The program reads its answers in raw mode and prints them in hex; the second query is
  // written in two parts with a pause between, so it usually arrives in two reads.
  auto session = spawn_sh(
      "stty raw -echo; printf '\\033[6n'; head -c 6 | od -An -tx1; "
      "printf '\\033['; sleep 0.3; printf '6n'; head -c 6 | od -An -tx1; printf DONE");
  ASSERT_TRUE(session);
  Output out;
  auto reader = start_reader(*session, out.sink());
  ASSERT_TRUE(reader.ok());
  EXPECT_TRUE(out.wait_for("1b 5b 31 3b 31 52", 2)) << out.snapshot();
  // If the split query went unanswered, the second head would keep waiting and DONE would not
  // appear.
  EXPECT_TRUE(out.wait_for("DONE")) << out.snapshot();
  EXPECT_EQ(wait_with_deadline(session), 0u);
  // The queries stay in the output, exactly as the program wrote them.
  EXPECT_TRUE(out.wait_for("\x1b[6n", 2));
}

// `read x` holds the program between its two size reports. The line that releases it is sent only
// after the resize, or the second report could still show 24 80.
TEST(PtySession, ResizeIsSeenByTheProgram) {
  auto session = spawn_sh("stty size; read x; stty size", pty_size(24, 80));
  ASSERT_TRUE(session);
  Output out;
  auto reader = start_reader(*session, out.sink());
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(out.wait_for("24 80")) << out.snapshot();
  ASSERT_TRUE(session->resize(pty_size(40, 100)).ok());
  ASSERT_TRUE(session->write(base::as_bytes("go\n")).ok());
  EXPECT_TRUE(out.wait_for("40 100")) << out.snapshot();
  EXPECT_EQ(wait_with_deadline(session), 0u);
}

// The brackets tell the program's own output from the terminal's echo of the typed text.
TEST(PtySession, InputReachesTheProgram) {
  auto session = spawn_sh("read line; printf 'got<%s>' \"$line\"");
  ASSERT_TRUE(session);
  Output out;
  auto reader = start_reader(*session, out.sink());
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(session->write({}).ok());  // an empty write succeeds
  ASSERT_TRUE(session->write(base::as_bytes("hello\n")).ok());
  EXPECT_TRUE(out.wait_for("got<hello>")) << out.snapshot();
  EXPECT_EQ(wait_with_deadline(session), 0u);
}

TEST(PtySession, KillEndsABlockedWait) {
  auto session = spawn_sh("printf READY; sleep 100");
  ASSERT_TRUE(session);
  Output out;
  auto reader = start_reader(*session, out.sink());
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(out.wait_for("READY"));

  std::promise<std::uint32_t> result;
  auto future = result.get_future();
  base::OwnedThread waiter([&] {
    auto status = session->wait();
    // 9999 marks a failed wait, well above any exit code or 128 plus a signal number.
    result.set_value(status.ok() ? status->exit_code : 9999u);
  });
  // The kill may come before the waiter has entered wait(), and the status must be the same either
  // way. Its result is asserted only after the wait has ended, since returning earlier would join
  // a waiter that may still be blocked.
  const bool killed = session->kill().ok();
  // A wait that a kill does not end would never let the waiter be joined.
  testsupport::await_or_exit(future, DEADLINE, "the wait after the kill");
  ASSERT_TRUE(killed);
  // Death by a signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
  EXPECT_EQ(future.get(), 128u + SIGKILL);
  // The whole process group went with it, so the output ends.
  EXPECT_TRUE(reader->wait_finished_for(DEADLINE));
  // Killing an ended program still succeeds.
  EXPECT_TRUE(session->kill().ok());
}

TEST(PtySession, KillReachesTheWholeProcessGroup) {
  auto session = spawn_sh("sleep 100 & echo BG=$!; wait");
  ASSERT_TRUE(session);
  Output out;
  auto reader = start_reader(*session, out.sink());
  ASSERT_TRUE(reader.ok());
  // Waiting for the line end and not for `BG=` ensures that the whole process id has arrived.
  ASSERT_TRUE(out.wait_for("\n")) << out.snapshot();
  std::string text = out.snapshot();
  std::size_t at = text.find("BG=");
  ASSERT_NE(at, std::string::npos);
  pid_t background = static_cast<pid_t>(std::stol(text.substr(at + 3)));
  // Without this, a background process that had already ended would let the last check pass
  // whatever the kill did.
  ASSERT_FALSE(testsupport::process_ended(background));

  ASSERT_TRUE(session->kill().ok());
  EXPECT_EQ(wait_with_deadline(session), 128u + SIGKILL);
  // The shell started this process, so the session's wait says nothing about its end and the test
  // has to poll.
  EXPECT_TRUE(testsupport::eventually([&] { return testsupport::process_ended(background); }))
      << "background process " << background << " survived the kill";
}

// start_reader takes the session's reader itself, so it fails in the same way once take_reader has
// succeeded.
TEST(PtySession, ReaderIsTakenOnce) {
  auto session = spawn_sh("exit 0");
  ASSERT_TRUE(session);
  auto first = session->take_reader();
  ASSERT_TRUE(first.ok());
  auto second = session->take_reader();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(pty_failure_kind(second.error()), PtyErrorKind::ReaderTaken);
  EXPECT_EQ(second.error().message, "the surface reader was already taken");
  auto reader = start_reader(*session, [](base::ByteView) {});
  ASSERT_FALSE(reader.ok());
  EXPECT_EQ(pty_failure_kind(reader.error()), PtyErrorKind::ReaderTaken);
  EXPECT_EQ(wait_with_deadline(session), 0u);
}

// A bad program or directory must come back as an error from spawn_pty, not as a session that
// exits early, and the message must name the culprit.
TEST(PtySession, UnstartableProgramIsASpawnError) {
  auto missing = spawn_pty("orv-no-such-program-4711", {}, pty_size(24, 80), std::nullopt, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(pty_failure_kind(missing.error()), PtyErrorKind::Spawn);
  // Searching backwards from position 0 can match only at the start, so 0 means the message begins
  // with this prefix.
  EXPECT_EQ(missing.error().message.rfind("failed to spawn a child under the pty: ", 0), 0u)
      << missing.error().message;
  EXPECT_NE(missing.error().message.find("orv-no-such-program-4711"), std::string::npos);

  auto bad_dir = spawn_pty("sh", {"-c", "exit 0"}, pty_size(24, 80), "/nonexistent/orv-dir", {});
  ASSERT_FALSE(bad_dir.ok());
  EXPECT_EQ(pty_failure_kind(bad_dir.error()), PtyErrorKind::Spawn);
  EXPECT_NE(bad_dir.error().message.find("/nonexistent/orv-dir"), std::string::npos);
}

TEST(PtySession, WorkingDirectoryAndEnvironment) {
  std::string tmpl = (fs::temp_directory_path() / "orv-pty-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // `pwd -P` prints the path with symbolic links resolved, so the expected path must be resolved
  // too.
  std::string dir = fs::canonical(tmpl).string();
  auto session = spawn_sh("printf '<%s|%s|%s>' \"$ORV_PTY_A\" \"$ORV_PTY_B\" \"$(pwd -P)\"", pty_size(24, 80),
                          dir, {{"ORV_PTY_B", "two"}, {"ORV_PTY_A", "one"}});
  ASSERT_TRUE(session);
  Output out;
  auto reader = start_reader(*session, out.sink());
  ASSERT_TRUE(reader.ok());
  EXPECT_TRUE(out.wait_for("<one|two|" + dir + ">")) << out.snapshot();
  EXPECT_EQ(wait_with_deadline(session), 0u);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// An i/o error keeps the kind of the error it wraps, so a timeout can still be recognised; a spawn
// error has kind Other and names its step in the detail.
TEST(PtySession, ErrorTexts) {
  EXPECT_EQ(pty_open_error("x").message, "failed to open a pty: x");
  EXPECT_EQ(pty_spawn_error("y").message, "failed to spawn a child under the pty: y");
  EXPECT_EQ(pty_io_error(base::other_error("z")).message, "surface i/o failed: z");
  EXPECT_EQ(pty_io_error(base::make_error(base::ErrorKind::TimedOut, "z")).kind, base::ErrorKind::TimedOut);
  EXPECT_EQ(pty_spawn_error("y").kind, base::ErrorKind::Other);
  EXPECT_EQ(pty_failure_kind(pty_spawn_error("y")), PtyErrorKind::Spawn);
  PtySize size = pty_size(30, 90);
  EXPECT_EQ(size.rows, 30);
  EXPECT_EQ(size.cols, 90);
  EXPECT_EQ(size.pixel_width, 0);
  EXPECT_EQ(size.pixel_height, 0);
}

}  // namespace
}  // namespace orv::term
