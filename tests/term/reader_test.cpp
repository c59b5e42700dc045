/*
 * Checks that cursor position queries in a program's output are counted and answered, first on the
 * bare counter and then on a live reader thread. The counter tests carry one state byte from call
 * to call, so a query may be split at any byte. The fixture joins the reader to two pipes: text
 * written with emit goes through the reader thread into a sink that fills mutex-guarded fields,
 * and replies come back on the second pipe. Each pipe test waits for the total output size before
 * it looks at the answers, because the reader runs concurrently.
 */
#include "term/reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "support/eventually.hpp"

namespace orv::term {
namespace {

using namespace std::chrono_literals;

const std::string QUERY = "\x1b[6n";
const std::string ANSWER = "\x1b[1;1R";

std::uint64_t count(std::uint8_t& state, const std::string& text) {
  return count_dsr_queries(state, base::as_bytes(text));
}

TEST(CursorQueries, CountedAcrossChunks) {
  std::uint8_t state = 0;
  EXPECT_EQ(count(state, "ab" + QUERY + "cd"), 1u);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(count(state, QUERY + QUERY), 2u);
  EXPECT_EQ(count(state, "x\x1b["), 0u);
  // The state is the number of query bytes matched so far: ESC and [ give 2, a following 6 gives
  // 3, and the final n counts the query and returns it to 0.
  EXPECT_EQ(state, 2);
  EXPECT_EQ(count(state, "6n"), 1u);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(count(state, "\x1b"), 0u);
  EXPECT_EQ(count(state, "["), 0u);
  EXPECT_EQ(count(state, "6"), 0u);
  EXPECT_EQ(state, 3);
  EXPECT_EQ(count(state, "n"), 1u);
}

TEST(CursorQueries, MismatchesRestartTheMatch) {
  std::uint8_t state = 0;
  EXPECT_EQ(count(state, "\x1b[x"), 0u);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(count(state, "\x1b\x1b[6n"), 1u);
  // The second ESC breaks a match of three bytes but must itself count as the first byte of a new
  // one, or this query would be missed.
  EXPECT_EQ(count(state, "\x1b[6\x1b[6n"), 1u);
  EXPECT_EQ(count(state, "\x1b[5n\x1b[6m"), 0u);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(count(state, "\x1b[6"), 0u);
  EXPECT_EQ(count(state, "\x1b"), 0u);
  EXPECT_EQ(state, 1);
  // An empty chunk leaves a partial match as it was.
  EXPECT_EQ(count(state, ""), 0u);
  EXPECT_EQ(state, 1);
}

// A reader loop over pipes: the test plays the program's output and reads the answers.
class PipeReader : public ::testing::Test {
 protected:
  void SetUp() override {
    int out[2], in[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    // The test keeps the write end of one pipe and the read end of the other; the reader side owns
    // the opposite ends. Closing program_out_ is therefore what gives the reader its end of
    // output.
    program_out_ = platform::Fd(out[1]);
    answers_ = platform::Fd(in[0]);
    handle_.emplace(spawn_reader_thread(PtyReader(platform::Fd(out[0])),
                                        std::make_shared<PtyWriter>(platform::Fd(in[1])),
                                        [this](base::ByteView chunk) {
                                          // The sink runs on the reader thread, while the test
                                          // body reads the same fields.
                                          std::lock_guard lock(mutex_);
                                          output_.append(base::as_text(chunk));
                                          sizes_.push_back(chunk.size());
                                          changed_.notify_all();
                                        }));
  }
  void TearDown() override {
    // Closing comes before the wait, since the reader would otherwise stay blocked in a read. The
    // wait matters because the sink captures this and must not run once the fixture is destroyed.
    program_out_.reset();
    // Empty if SetUp stopped at a failed pipe2.
    if (handle_) {
      EXPECT_TRUE(handle_->wait_finished_for(testsupport::PEER_DEADLINE)) << "reader did not end";
    }
  }

  void emit(const std::string& text) {
    ASSERT_TRUE(platform::write_all(program_out_.get(), base::as_bytes(text)).ok());
  }
  bool wait_for_output_size(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The size is a running total over the whole test, so callers add up all they have emitted.
    return changed_.wait_for(lock, testsupport::PEER_DEADLINE, [&] { return output_.size() >= n; });
  }
  // Everything written back so far (the sink has seen the chunk, so its answers are in the pipe).
  std::string answers_now() {
    std::string got;
    for (;;) {
      pollfd p{answers_.get(), POLLIN, 0};
      // A zero timeout makes an empty pipe end the loop; a plain read would block while the writer
      // is open.
      if (::poll(&p, 1, 0) <= 0) return got;
      char buf[256];
      ssize_t n = ::read(answers_.get(), buf, sizeof buf);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

  platform::Fd program_out_;
  platform::Fd answers_;
  std::optional<ReaderHandle> handle_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  std::vector<std::size_t> sizes_;
};

TEST_F(PipeReader, AnswersOneQueryBeforeTheChunkReachesTheSink) {
  emit("hello" + QUERY + "world");
  ASSERT_TRUE(wait_for_output_size(14));
  EXPECT_EQ(answers_now(), ANSWER);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(output_, "hello" + QUERY + "world");  // the query stays in the output
}

TEST_F(PipeReader, AnswersASplitQueryOnceAfterItsLastByte) {
  emit("a\x1b[");
  ASSERT_TRUE(wait_for_output_size(3));
  EXPECT_EQ(answers_now(), "");
  emit("6nb");
  ASSERT_TRUE(wait_for_output_size(6));
  EXPECT_EQ(answers_now(), ANSWER);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(output_, "a\x1b[6nb");
}

TEST_F(PipeReader, TwoQueriesInOneChunkGetTwoAnswers) {
  emit(QUERY + QUERY);
  ASSERT_TRUE(wait_for_output_size(8));
  EXPECT_EQ(answers_now(), ANSWER + ANSWER);
}

TEST_F(PipeReader, ReadsAtMost8192BytesAtATimeAndEndsAtEndOfOutput) {
  std::string big(50000, 'z');
  emit(big);
  ASSERT_TRUE(wait_for_output_size(big.size()));
  program_out_.reset();
  // Only after the reader has ended is sizes_ sure to be complete.
  ASSERT_TRUE(handle_->wait_finished_for(testsupport::PEER_DEADLINE));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(output_, big);
  for (std::size_t n : sizes_) {
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, READ_BUFFER_SIZE);
  }
  // 50000 bytes at no more than 8192 a read fill six reads (49152) and leave 848 for a seventh;
  // short reads can only raise the count.
  EXPECT_GE(sizes_.size(), 7u);
}

TEST_F(PipeReader, ClosedAnswerChannelDoesNotStopTheReader) {
  answers_.reset();  // answers now fail with EPIPE; the broker ignores SIGPIPE process-wide
  ::signal(SIGPIPE, SIG_IGN);
  emit(QUERY + "after");
  ASSERT_TRUE(wait_for_output_size(9));
  // A second chunk shows that the loop goes on reading after the failed answer: 9 bytes before, 13
  // with these four.
  emit("more");
  ASSERT_TRUE(wait_for_output_size(13));
}

}  // namespace
}  // namespace orv::term
