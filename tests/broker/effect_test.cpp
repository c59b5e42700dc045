/*
 * Drives a journal that runs keyed effects and records them in a text file, and checks both its
 * answers and the exact bytes it leaves. A durable effect takes one path: a PENDING line is
 * appended, the callback runs, a DONE line follows a success, and a later call with that key is
 * told it is already applied. Opening the file again replays its lines, and several tests hand
 * such lines straight to the parser. The file has one holder at a time, so a test lets go of its
 * journal before it reopens the path. Failing writes are provoked with the process's file size
 * limit, in a forked child where the conditions must not leak into other tests.
 */
#include "broker/effect.hpp"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/owned_thread.hpp"
#include "support/await_or_exit.hpp"
#include "support/eventually.hpp"
#include "support/file_text.hpp"
#include "support/run_within.hpp"
#include "support/socket_file.hpp"
#include "support/store_temp_home.hpp"
#include "support/thread_wait.hpp"

namespace orv::broker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::file_text;
using testsupport::TempDir;

// Replaces what the file held. The stream closes at the return, which flushes it, so an open that
// follows reads the full text.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A fatal assertion needs a void function, so a failed open is recorded as a failure here and
// comes back as null.
std::shared_ptr<EffectJournal> open_ok(const fs::path& path) {
  auto journal = open_effect_journal(path);
  EXPECT_TRUE(journal.ok()) << (journal.ok() ? "" : journal.error().message);
  return journal.ok() ? *journal : nullptr;
}

using testsupport::run_within;

// The effect for tests where only the journal's answer and its lines matter.
base::Status succeed() { return base::ok(); }

TEST(EffectJournal, MissingFileGivesEmptyJournalAndCreatesFileAndParents) {
  TempDir dir;
  // Neither a nor b exists yet, so the open has to make two levels of directories before the file.
  fs::path path = dir.path() / "a" / "b" / "effects.log";
  auto journal = open_ok(path);
  ASSERT_TRUE(journal);
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(file_text(path), "");
  EXPECT_FALSE(journal->is_applied({0, 1}));
  EXPECT_EQ(journal->path(), path);
}

// Apart from pty, which never reaches the file, these names are the kind words of the PENDING
// lines. A renamed kind would no longer match the lines in journals already written. Durable here
// means that the kind's effects are recorded in the file.
TEST(EffectJournal, KindNamesAndDurability) {
  EXPECT_EQ(as_str(EffectKind::Pty), "pty");
  EXPECT_EQ(as_str(EffectKind::Spool), "spool");
  EXPECT_EQ(as_str(EffectKind::Registry), "registry");
  EXPECT_EQ(as_str(EffectKind::NetDial), "net-dial");
  EXPECT_EQ(as_str(EffectKind::NetSend), "net-send");
  EXPECT_FALSE(is_durable(EffectKind::Pty));
  EXPECT_TRUE(is_durable(EffectKind::Spool));
  EXPECT_TRUE(is_durable(EffectKind::Registry));
  EXPECT_TRUE(is_durable(EffectKind::NetDial));
  EXPECT_TRUE(is_durable(EffectKind::NetSend));
}

TEST(EffectJournal, DurableSuccessWritesExactlyTwoLines) {
  TempDir dir;
  fs::path path = dir.path() / "effects.log";
  auto journal = open_ok(path);
  int runs = 0;
  // The callback reads the file from inside the effect, which pins the order: a DONE line written
  // too early would already show here.
  auto outcome = journal->run_once({0, 3}, EffectKind::NetDial, [&] {
    // The PENDING line is on the device before the effect starts.
    EXPECT_EQ(file_text(path), "PENDING 0 3 net-dial\n");
    ++runs;
    return base::ok();
  });
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, EffectOutcome::AppliedNow);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(file_text(path), "PENDING 0 3 net-dial\nDONE 0 3\n");
  EXPECT_TRUE(journal->is_applied({0, 3}));
}

TEST(EffectJournal, AppliedKeyIsNotRunAgainAndWritesNothing) {
  TempDir dir;
  fs::path path = dir.path() / "effects.log";
  auto journal = open_ok(path);
  ASSERT_TRUE(journal->run_once({4, 9}, EffectKind::NetSend, succeed).ok());
  // The text is kept from after the first run, so that even a stray PENDING line from the second
  // call would show.
  std::string before = file_text(path);
  bool ran = false;
  auto again = journal->run_once({4, 9}, EffectKind::NetSend, [&] {
    ran = true;
    return base::ok();
  });
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, EffectOutcome::AlreadyApplied);
  EXPECT_FALSE(ran);
  EXPECT_EQ(file_text(path), before);
}

TEST(EffectJournal, FailedEffectStaysPendingAndRunsAgain) {
  TempDir dir;
  fs::path path = dir.path() / "effects.log";
  auto journal = open_ok(path);
  // The effect's own error must come back unchanged, and the key must be free for another try.
  auto failed = journal->run_once({0, 5}, EffectKind::NetSend,
                                  [] { return base::Status(base::other_error("peer gone")); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), base::other_error("peer gone"));
  EXPECT_EQ(file_text(path), "PENDING 0 5 net-send\n");
  EXPECT_FALSE(journal->is_applied({0, 5}));

  int runs = 0;
  auto retried = journal->run_once({0, 5}, EffectKind::NetSend, [&] {
    ++runs;
    return base::ok();
  });
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(*retried, EffectOutcome::AppliedNow);
  EXPECT_EQ(runs, 1);
  // Each attempt appends its own PENDING line, even for a key that already has one. One failed and
  // one good run therefore leave two PENDING lines and a single DONE.
  EXPECT_EQ(file_text(path), "PENDING 0 5 net-send\nPENDING 0 5 net-send\nDONE 0 5\n");
}

TEST(EffectJournal, PtyKindLivesInMemoryOnly) {
  TempDir dir;
  fs::path path = dir.path() / "effects.log";
  {
    auto journal = open_ok(path);
    auto first = journal->run_once({2, 1}, EffectKind::Pty, succeed);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, EffectOutcome::AppliedNow);
    bool ran = false;
    auto second = journal->run_once({2, 1}, EffectKind::Pty, [&] {
      ran = true;
      return base::ok();
    });
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, EffectOutcome::AlreadyApplied);
    EXPECT_FALSE(ran);
    EXPECT_EQ(file_text(path), "");
  }
  // The block's end let go of the first journal. The applied key lived only in that object, so the
  // new one does not know it and runs the effect again.
  auto reopened = open_ok(path);
  EXPECT_FALSE(reopened->is_applied({2, 1}));
  auto third = reopened->run_once({2, 1}, EffectKind::Pty, succeed);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, EffectOutcome::AppliedNow);
  EXPECT_EQ(file_text(path), "");
}

TEST(EffectJournal, ReopenReplaysAppliedKeys) {
  TempDir dir;
  fs::path path = dir.path() / "effects.log";
  {
    auto journal = open_ok(path);
    ASSERT_TRUE(journal->run_once({0, 1}, EffectKind::NetDial, succeed).ok());
    // This effect fails, so key 0 2 leaves a PENDING line with no DONE and must come back as not
    // applied.
    ASSERT_TRUE(
        journal->run_once({0, 2}, EffectKind::NetSend, [] { return base::Status(base::other_error("x")); })
            .ok() == false);
  }
  auto journal = open_ok(path);
  EXPECT_TRUE(journal->is_applied({0, 1}));
  EXPECT_FALSE(journal->is_applied({0, 2}));
  bool ran = false;
  auto outcome = journal->run_once({0, 1}, EffectKind::NetDial, [&] {
    ran = true;
    return base::ok();
  });
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, EffectOutcome::AlreadyApplied);
  EXPECT_FALSE(ran);
}

TEST(EffectJournal, PendingOnlyKeyRunsAgainAfterReopen) {
  TempDir dir;
  fs::path path = dir.path() / "effects.log";
  // This is what a process leaves when it stops between the PENDING line and the DONE line. The
  // file cannot tell whether the effect took place, so the key counts as not applied and the
  // effect runs.
  write_file(path, "PENDING 0 7 net-dial\n");
  auto journal = open_ok(path);
  EXPECT_FALSE(journal->is_applied({0, 7}));
  int runs = 0;
  auto outcome = journal->run_once({0, 7}, EffectKind::NetDial, [&] {
    ++runs;
    return base::ok();
  });
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, EffectOutcome::AppliedNow);
  EXPECT_EQ(runs, 1);
  // The old PENDING line is not reused: the new run writes its own before it starts.
  EXPECT_EQ(file_text(path), "PENDING 0 7 net-dial\nPENDING 0 7 net-dial\nDONE 0 7\n");
}

TEST(EffectJournal, DoneWinsOverALaterPending) {
  TempDir dir;
  fs::path path = dir.path() / "effects.log";
  // Replay does not let the last line win. The DONE line applies key 0 7, and the PENDING line
  // after it must not take it back.
  write_file(path, "DONE 0 7\nPENDING 0 7 net-dial\n");
  auto journal = open_ok(path);
  EXPECT_TRUE(journal->is_applied({0, 7}));
}

// A network effect's lines name its command and target, and its DONE line the id it produced;
// a reopened journal knows each op's use and every id the lines name.
TEST(EffectJournal, NetworkLinesNameTheUseAndWhatItProduced) {
  TempDir dir;
  fs::path path = dir.path() / "effects.log";
  const std::string peer(64, 'a');
  {
    auto journal = open_ok(path);
    // run_net_once takes an op without a session, and its lines carry session 0. The number the
    // effect returns is added to the end of the DONE line: this dial returns 1 and gives
    // "net-dial", the peer and 1, while the open on 1 returns 2 and gives "net-stream-open 1 2".
    // An effect that returns no number leaves the DONE line ending at its target.
    auto dialed = journal->run_net_once(5, dial_use(peer), [&]() -> NetEffectResult {
      EXPECT_EQ(file_text(path), "PENDING 0 5 net-dial net-dial " + peer + "\n");
      return std::optional<std::uint64_t>(1);
    });
    ASSERT_TRUE(dialed.ok()) << dialed.error().message;
    EXPECT_EQ(*dialed, EffectOutcome::AppliedNow);
    auto opened =
        journal->run_net_once(7, stream_open_use(1), [] { return NetEffectResult(std::uint64_t{2}); });
    ASSERT_TRUE(opened.ok());
    auto sent = journal->run_net_once(9, stream_send_use(2), [] { return NetEffectResult(std::nullopt); });
    ASSERT_TRUE(sent.ok());
    // The failed send leaves a PENDING line only, yet its target 30 is among the stream ids after
    // the reopen.
    auto failed = journal->run_net_once(
        11, stream_send_use(30), [] { return NetEffectResult(base::other_error("no such stream 30")); });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "no such stream 30");
    // The use can be read from the running journal at once, without a replay.
    EXPECT_EQ(journal->applied_use({0, 7}), stream_open_use(1));
    auto again = journal->run_net_once(9, stream_send_use(2), []() -> NetEffectResult {
      ADD_FAILURE() << "an applied op ran again";
      return std::optional<std::uint64_t>();
    });
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, EffectOutcome::AlreadyApplied);
  }
  EXPECT_EQ(file_text(path), "PENDING 0 5 net-dial net-dial " + peer + "\nDONE 0 5 net-dial " + peer +
                                 " 1\n"
                                 "PENDING 0 7 net-send net-stream-open 1\nDONE 0 7 net-stream-open 1 2\n"
                                 "PENDING 0 9 net-send net-stream-send 2\nDONE 0 9 net-stream-send 2\n"
                                 "PENDING 0 11 net-send net-stream-send 30\n");
  auto journal = open_ok(path);
  EXPECT_EQ(journal->applied_use({0, 5}), dial_use(peer));
  EXPECT_EQ(journal->applied_use({0, 7}), stream_open_use(1));
  EXPECT_EQ(journal->applied_use({0, 9}), stream_send_use(2));
  EXPECT_EQ(journal->applied_use({0, 11}), std::nullopt);  // pending
  // The kind follows from the command: a dial gives NetDial, a stream send gives NetSend.
  EXPECT_EQ(journal->applied_kind({0, 5}), EffectKind::NetDial);
  EXPECT_EQ(journal->applied_kind({0, 9}), EffectKind::NetSend);
  // Connection 1 is named twice, as what op 5 produced and as the target of op 7, but is listed
  // once. Stream 2 likewise comes from ops 7 and 9, and 30 from op 11, which is still pending.
  EXPECT_EQ(journal->net_ids_at_open().conns, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(journal->net_ids_at_open().streams, (std::vector<std::uint64_t>{2, 30}));
}

// One line and whether, parsed alone, it leaves an applied or a pending key.
struct JournalLineCase {
  const char* line;  // without its line feed
  bool record;
};

// A line counts only exactly as the journal writes it; network lines only on the network
// session and under their command's kind.
TEST(EffectJournal, LinesCountOnlyExactlyAsWritten) {
  const std::string peer(64, 'b');
  // Numbers count only in the form the journal writes: no sign, no leading zero, and within 64
  // bits, so 18446744073709551615 counts and one more does not. Exactly one space parts the fields
  // and nothing follows the last. A dial's target is lowercase hex, and eight digits are enough
  // here. A DONE line may end with a produced id, a PENDING line may not.
  const std::vector<JournalLineCase> cases = {
      {"done 0 1", false},
      {"DONE 0", false},
      {"DONE 0 x3", false},
      {"DONE 0 -4", false},
      {"DONE 0 18446744073709551616", false},
      {"DONE +0 6", false},
      {"FINISHED 0 8", false},
      {"", false},
      {"PENDING 0", false},
      {"DONE 0 10 extra fields", false},
      {"  \tDONE \t 0    11  ", false},
      {"DONE 0 18446744073709551615", true},
      {"PENDING 3 12 whatever", false},
      {"PENDING 3 13", false},
      {"DONE 0 014", false},
      {"DONE  0 15", false},
      {"DONE 0 16 ", false},
      {"DONE 0 17\t", false},
      {"PENDING 3 18 net-send extra", false},
      {"PENDING 3 19 net-send", true},
      {"PENDING 3 20 net-dial", true},
      {"DONE 3 20", true},
      {"DONE 0 1 net-stream-send 2", true},
      {"DONE 0 1 net-stream-open 2 3", true},
      {"DONE 0 1 net-dial 0123abcd 4", true},
      {"DONE 0 1 net-stream-send 2 3", true},
      {"DONE 0 1 net-stream-send", false},
      {"DONE 0 1 net-stream-send 02", false},
      {"DONE 0 1 net-stream-send +2", false},
      {"DONE 0 1 net-stream-send -2", false},
      {"DONE 0 1 net-stream-send 18446744073709551616", false},
      {"DONE 0 1 net-stream-open 2 03", false},
      {"DONE 0 1 net-stream-open 2 3 4", false},
      {"DONE 0 1 net-stream-open 2  3", false},
      {"DONE 0 1 net-stream-open 2 3 ", false},
      {"DONE 0 1 net-dial 0123ABCD 4", false},
      {"DONE 0 1 net-dial 0123abcg 4", false},
      {"DONE 0 1 net-stream-close 2", false},
      {"DONE 0 1 net-send 2", false},
      {"DONE 3 1 net-stream-send 2", false},
      {"PENDING 0 1 net-send net-stream-send 2", true},
      {"PENDING 0 1 net-send net-stream-open 2", true},
      {"PENDING 0 1 net-dial net-dial 0123abcd", true},
      {"PENDING 0 1 net-dial net-stream-send 2", false},
      {"PENDING 0 1 net-send net-dial 0123abcd", false},
      {"PENDING 0 1 spool net-stream-send 2", false},
      {"PENDING 0 1 net-send net-stream-send", false},
      {"PENDING 0 1 net-send net-stream-send 2 3", false},
      {"PENDING 0 1 net-send net-stream-send 2\r", false},
      {"PENDING 4 1 net-send net-stream-send 2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("line \"" + std::string(c.line) + "\"");
    // The line feed is added here because a line without one is torn and would not count, whatever
    // its text.
    auto state = parse_journal(std::string(c.line) + "\n");
    // A line that is no record is skipped, not an error, so the parse has to succeed for each
    // case.
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(!state->applied.empty() || !state->pending.empty(), c.record);
  }
  // What the counted lines say.
  auto session =
      parse_journal("DONE 0 18446744073709551615\nPENDING 3 19 net-send\nPENDING 3 20 net-dial\nDONE 3 20\n");
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(session->applied, (EffectKeySet{{0, 18446744073709551615ull}, {3, 20}}));
  EXPECT_EQ(session->pending, (EffectKeySet{{3, 19}}));
  EXPECT_EQ(session->kinds.at({3, 19}), EffectKind::NetSend);
  // The key is applied, but its kind still comes from the PENDING line, as its DONE line names
  // none.
  EXPECT_EQ(session->kinds.at({3, 20}), EffectKind::NetDial);
  // A DONE line with no PENDING before it gives no kind, so the map has no entry for the key.
  EXPECT_FALSE(session->kinds.contains({0, 18446744073709551615ull}));
  auto state = parse_journal(
      "PENDING 0 1 net-send net-stream-open 4\nDONE 0 1 net-stream-open 4 9\n"
      "PENDING 0 2 net-dial net-dial " +
      peer + "\nDONE 0 2 net-dial " + peer +
      " 5\n"
      "PENDING 0 3 net-send net-stream-send 9\n"
      "PENDING 0 4 net-send net-stream-send 12\nPENDING 0 4 net-send net-stream-open 6\n");
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->applied, (EffectKeySet{{0, 1}, {0, 2}}));
  EXPECT_EQ(state->pending, (EffectKeySet{{0, 3}, {0, 4}}));
  EXPECT_EQ(state->uses.at({0, 1}), stream_open_use(4));
  EXPECT_EQ(state->uses.at({0, 2}), dial_use(peer));
  EXPECT_EQ(state->uses.at({0, 4}), stream_open_use(6));  // the last PENDING line's
  // 4 and 6 are targets of stream opens and 5 is what the dial produced. Among the streams, 9 was
  // produced by op 1 and is also the target of op 3, and 12 comes from op 4's first PENDING line.
  // That id stays although the op's use was replaced by the open on 6. Each id is listed once, in
  // rising order.
  EXPECT_EQ(state->net_ids.conns, (std::vector<std::uint64_t>{4, 5, 6}));
  EXPECT_EQ(state->net_ids.streams, (std::vector<std::uint64_t>{9, 12}));
}

// Lines from before network lines named their use keep their meaning beside those that do: a
// kind and no use, and a DONE line alone applies its key without a kind.
TEST(EffectJournal, EarlierLinesKeepTheirMeaning) {
  auto state = parse_journal(
      "PENDING 0 7 net-send\nDONE 0 7\nPENDING 0 5 net-dial\nDONE 0 5\nDONE 0 9\nPENDING 0 8 net-send\n"
      "PENDING 0 10 net-send net-stream-send 3\nPENDING 0 10 net-send\nDONE 0 10\n"
      "PENDING 0 11 net-send net-stream-send 4\nDONE 0 11 net-stream-send 4\n");
  ASSERT_TRUE(state.ok());
  // Op 9 has a DONE line and nothing else, which is enough to apply it.
  EXPECT_EQ(state->applied, (EffectKeySet{{0, 7}, {0, 5}, {0, 9}, {0, 10}, {0, 11}}));
  EXPECT_EQ(state->pending, (EffectKeySet{{0, 8}}));
  EXPECT_EQ(state->kinds.at({0, 7}), EffectKind::NetSend);
  EXPECT_EQ(state->kinds.at({0, 5}), EffectKind::NetDial);
  EXPECT_FALSE(state->kinds.contains({0, 9}));
  EXPECT_EQ(state->kinds.at({0, 10}), EffectKind::NetSend);  // its last PENDING line named no use
  for (std::uint64_t op : {5, 7, 8, 9, 10}) EXPECT_FALSE(state->uses.contains({0, op})) << op;
  EXPECT_EQ(state->uses.at({0, 11}), stream_send_use(4));
  EXPECT_FALSE(state->kinds.contains({0, 11}));  // its use gives the kind
  // Stream 3 is kept although op 10's later PENDING line dropped the use that named it. Ids gather
  // from the lines as they are read, apart from what each key ends up with.
  EXPECT_EQ(state->net_ids.streams, (std::vector<std::uint64_t>{3, 4}));
  EXPECT_TRUE(state->net_ids.conns.empty());
}

TEST(EffectJournal, CarriageReturnLinesAreNoRecords) {
  // A carriage return belongs to the line it ends, so none of these matches the written form. A
  // journal whose line ends were turned into CRLF would replay as empty.
  auto crlf = parse_journal("PENDING 0 1 net-dial\r\nDONE 0 1\r\nPENDING 0 2 net-send\r\n");
  ASSERT_TRUE(crlf.ok());
  EXPECT_TRUE(crlf->applied.empty());
  EXPECT_TRUE(crlf->pending.empty());
  auto mixed = parse_journal("PENDING 0 7 net-send\nDONE 0 7\r\nPENDING 0 8 net-send\nDONE 0 8\n");
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(mixed->applied, (EffectKeySet{{0, 8}}));
  // The DONE line of op 7 is lost to its carriage return while its PENDING line counts, so the op
  // stays pending and would run again.
  EXPECT_EQ(mixed->pending, (EffectKeySet{{0, 7}}));
}

TEST(EffectJournal, InvalidUtf8FailsTheOpenWithPathAndOffset) {
  TempDir dir;
  fs::path path = dir.path() / "effects.log";
  // A torn last line too: a file that fails to load is left exactly as it was.
  const std::string text = "DONE 0 1\n\xff\xfe\nDONE 0 2\nPENDING 0 3 ne";
  write_file(path, text);
  auto journal = open_effect_journal(path);
  ASSERT_FALSE(journal.ok());
  EXPECT_EQ(journal.error().kind, base::ErrorKind::InvalidData);
  // "DONE 0 1" and its line feed fill offsets 0 to 8, so the bad byte stands at 9.
  EXPECT_EQ(journal.error().message, path.string() + ": not valid UTF-8 at byte offset 9");
  EXPECT_EQ(file_text(path), text);
  EXPECT_FALSE(parse_journal("DONE 0 1 \xc0\xaf\n").ok());      // overlong
  EXPECT_FALSE(parse_journal("DONE 0 1 \xed\xa0\x80\n").ok());  // surrogate
  // A torn last line is set apart before the check: its bytes never fail the open.
  EXPECT_TRUE(parse_journal("DONE 0 1 \xe2\x82").ok());
  // The second text would name op 8 but for its last byte. Without a line feed it is not looked
  // at, neither as a record nor as UTF-8.
  EXPECT_TRUE(parse_journal("DONE 0 1\nDONE 0 8\xff").ok());
  // The first line takes 9 bytes and "DONE 0 2 " another 9. The offset 18 is thus where the cut
  // character starts, not the line feed that cuts it short.
  EXPECT_EQ(parse_journal("DONE 0 1\nDONE 0 2 \xe2\x82\n").error().message,
            "not valid UTF-8 at byte offset 18");
  // Whole characters of three and four bytes pass the check, though the line is still no record.
  EXPECT_TRUE(parse_journal("DONE 0 1 \xe2\x82\xac \xf0\x9f\x98\x80\n").ok());
}

// One journal, one broker: while a journal is open, a second open of its file (another broker
// on the same data root) fails naming it, and takes nothing from the first.
TEST(EffectJournal, SecondOpenWhileOpenFailsNamingTheJournal) {
  TempDir dir;
  fs::path path = dir.path() / "effects.log";
  auto first = open_ok(path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->run_once({0, 1}, EffectKind::Spool, succeed).ok());
  auto second = open_effect_journal(path);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "effects journal " + path.string() + " is in use by another broker");
  // The refused open must leave the first journal's hold and its file as they were, so a new
  // record still goes through.
  EXPECT_TRUE(first->run_once({0, 2}, EffectKind::Spool, succeed).ok());
  // This was the only reference to the journal, so its end frees the file and the same path can be
  // opened again.
  first.reset();
  auto reopened = open_ok(path);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->is_applied({0, 2}));
}

// A journal that is not a regular file fails the open at once, naming the file: a FIFO does not
// hold the broker up, a socket or a directory says what it is.
TEST(EffectJournal, OddJournalFileFailsTheOpenNamingIt) {
  for (const char* kind : {"fifo", "socket", "dir"}) {
    SCOPED_TRACE(kind);
    TempDir dir;
    fs::path path = dir.path() / "effects.log";
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (std::string(kind) == "socket") {
      testsupport::make_socket_file(path);
    } else {
      fs::create_directory(path);
    }
    // A plain blocking open of a FIFO waits until the other end is opened, and nobody opens it
    // here. The deadline turns such a wait into a failure.
    run_within(testsupport::PEER_DEADLINE, "opening an odd journal", [&] {
      auto journal = open_effect_journal(path);
      ASSERT_FALSE(journal.ok());
      EXPECT_EQ(journal.error().message, path.string() + ": not a regular file");
    });
  }
}

// The journal is never followed through a link: a link in its place, dangling, to a regular
// file or to a device, fails the open naming it, and nothing is created or written where it
// points.
TEST(EffectJournal, ALinkInThePlaceOfTheJournalFailsTheOpen) {
  for (const char* kind : {"dangling", "file", "zero"}) {
    SCOPED_TRACE(kind);
    TempDir dir;
    TempDir elsewhere;
    const fs::path path = dir.path() / "effects.log";
    // /dev/zero never ends, so an open that followed the link could read on without stopping. The
    // other two targets lie in a second directory, where anything created by mistake is easy to
    // see. Only the "file" case makes its target beforehand.
    const fs::path target =
        std::string(kind) == "zero" ? fs::path("/dev/zero") : elsewhere.path() / "journal";
    if (std::string(kind) == "file") write_file(target, "PENDING 0 1 net-dial\n");
    fs::create_symlink(target, path);
    run_within(testsupport::PEER_DEADLINE, "opening a linked journal", [&] {
      auto journal = open_effect_journal(path);
      ASSERT_FALSE(journal.ok());
      EXPECT_EQ(journal.error().message, path.string() + ": a symbolic link, which is not followed");
    });
    // The refusal must leave the link itself in place, neither removed nor replaced by a new
    // journal file.
    EXPECT_TRUE(fs::is_symlink(path));
    if (std::string(kind) == "dangling") {
      EXPECT_FALSE(fs::exists(target));
    }
    if (std::string(kind) == "file") {
      EXPECT_EQ(file_text(target), "PENDING 0 1 net-dial\n");
    }
  }
}

// A journal many times what the open reads at a time opens whatever its size, and every
// operation confirmed in it is answered as applied without running again; what was only
// pending runs.
TEST(EffectJournal, ALargeJournalOpensAndEveryConfirmedOperationIsApplied) {
  TempDir dir;
  const fs::path path = dir.path() / "effects.log";
  constexpr std::uint64_t OPS = 60000;
  std::string text;
  // Maps an op to the key its lines below are written under: a remainder of 2 goes to session 5,
  // the rest to the network session. Op 5 is thus key 5 5, and op 6 is op 6 of the network
  // session. The branches of the loop have to agree with this.
  auto key_of = [](std::uint64_t op) { return EffectKey{op % 3 == 2 ? 5u : NET_EFFECT_SESSION, op}; };
  for (std::uint64_t op = 1; op <= OPS; ++op) {
    const std::string n = std::to_string(op);
    if (op % 3 == 0) {
      // Each open produces its own stream, op + 100, so op 3 gives 103 and op 60000 gives 60100.
      text += "PENDING 0 " + n + " net-send net-stream-open 4\nDONE 0 " + n + " net-stream-open 4 " +
              std::to_string(op + 100) + "\n";
    } else if (op % 3 == 1) {
      text += "PENDING 0 " + n + " net-send net-stream-send 7\nDONE 0 " + n + " net-stream-send 7\n";
    } else {
      text += "PENDING 5 " + n + " spool\nDONE 5 " + n + "\n";
    }
  }
  text += "PENDING 0 999999 net-send net-stream-send 7\n";
  // Guards the premise of the test: a text of 3 MiB or less would not stand for a large journal.
  ASSERT_GT(text.size(), std::size_t{3} << 20);
  write_file(path, text);
  auto journal = open_ok(path);
  ASSERT_TRUE(journal);
  for (std::uint64_t op = 1; op <= OPS; ++op) {
    ASSERT_TRUE(journal->is_applied(key_of(op))) << op;
    switch (op % 3) {
      case 0:
        EXPECT_EQ(journal->applied_use(key_of(op)), stream_open_use(4)) << op;
        break;
      case 1:
        EXPECT_EQ(journal->applied_use(key_of(op)), stream_send_use(7)) << op;
        break;
      default:
        EXPECT_EQ(journal->applied_kind(key_of(op)), EffectKind::Spool) << op;
    }
  }
  int ran = 0;
  // 997 leaves 1 when divided by 3, so the steps go through all three kinds of key in turn: 1,
  // 998, 1995. The calls pass Spool even for network keys, since an applied key is answered
  // whatever kind the call names.
  for (std::uint64_t op = 1; op <= OPS; op += 997) {
    auto outcome = journal->run_once(key_of(op), EffectKind::Spool, [&] {
      ++ran;
      return base::ok();
    });
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(*outcome, EffectOutcome::AlreadyApplied) << op;
  }
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(journal->net_ids_at_open().conns, (std::vector<std::uint64_t>{4}));
  // The 20000 opens produced 103 to 60100, all different, and stream 7, the target of the sends,
  // adds one more: 20001.
  EXPECT_EQ(journal->net_ids_at_open().streams.size(), OPS / 3 + 1);
  EXPECT_FALSE(journal->is_applied({NET_EFFECT_SESSION, 999999}));
  auto pending = journal->run_net_once(999999, stream_send_use(7), [&]() -> NetEffectResult {
    ++ran;
    return std::optional<std::uint64_t>();
  });
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(*pending, EffectOutcome::AppliedNow);
  EXPECT_EQ(ran, 1);
  journal.reset();
  // Only the pending op added lines. The calls answered as already applied wrote nothing, and the
  // open itself left the long text alone.
  EXPECT_EQ(file_text(path),
            text + "PENDING 0 999999 net-send net-stream-send 7\nDONE 0 999999 net-stream-send 7\n");
}

// A last line without its line feed is no record: whatever it looks like, it is cut off at
// open (never completed with a line feed), one diagnostic line says how much went, and the
// next record starts right after the last whole line.
TEST(EffectJournal, TornLastLineIsCutOffAtOpen) {
  // Op 1113 is pending here on purpose. Several tails are its DONE line or a beginning of it, and
  // taking one as a record would mark it applied though it never ran.
  const std::string whole = "PENDING 0 1 net-dial\nDONE 0 1\nPENDING 0 1113 net-send\n";
  std::vector<std::string> tails;
  for (std::string record :
       {"PENDING 0 1114 net-send", "DONE 0 1113", "PENDING 0 1114 net-send net-stream-send 12",
        "DONE 0 1113 net-stream-open 3 20"}) {
    // The cut is tried after every byte, the last one being the whole record without its line
    // feed. A prefix can look complete: "DONE 0 1113" cut by one byte names op 111, and only the
    // missing line feed tells it from a real record.
    for (std::size_t n = 1; n <= record.size(); ++n) tails.push_back(record.substr(0, n));
    tails.push_back(record + "\r");
  }
  tails.push_back("DONE 0 7\r");
  tails.push_back("DONE 0 111");  // as a full disk left it: op 111 never ran
  tails.push_back("\r");
  tails.push_back("garbage without a line feed");
  tails.push_back("DONE 0 8\xff");  // torn in the middle of a character, or not text at all
  tails.push_back("\xff");
  tails.push_back("DONE 0 1113 \xe2\x82");
  for (const std::string& tail : tails) {
    SCOPED_TRACE("tail \"" + tail + "\"");
    TempDir dir;
    fs::path path = dir.path() / "effects.log";
    write_file(path, whole + tail);
    ::testing::internal::CaptureStderr();
    auto journal = open_ok(path);
    const std::string diag = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(journal);
    // The count is in bytes, not characters, and includes a carriage return, so it equals the size
    // of the tail.
    EXPECT_EQ(diag, "JOURNAL_TORN_LINE_DROPPED: effects journal " + path.string() + ": dropped " +
                        std::to_string(tail.size()) + " bytes of a last line that had no line feed\n");
    // The cut is made in the file during the open, before anything new is recorded.
    EXPECT_EQ(file_text(path), whole);
    for (std::uint64_t op : {7, 111, 1113, 1114}) EXPECT_FALSE(journal->is_applied({0, op})) << op;
    EXPECT_TRUE(journal->is_applied({0, 1}));

    int runs = 0;
    auto outcome = journal->run_once({0, 1113}, EffectKind::NetSend, [&] {
      ++runs;
      return base::ok();
    });
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_EQ(*outcome, EffectOutcome::AppliedNow);
    EXPECT_EQ(runs, 1);
    // Were the tail still there, this PENDING line would be glued to it and lost as a record.
    EXPECT_EQ(file_text(path), whole + "PENDING 0 1113 net-send\nDONE 0 1113\n");
    // Frees the file for the second open below.
    journal.reset();

    ::testing::internal::CaptureStderr();
    auto reopened = open_ok(path);
    // The first open removed the tail from the file itself, so this one has nothing to report.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(reopened->is_applied({0, 1113}));
    EXPECT_FALSE(reopened->is_applied({0, 1114}));
    EXPECT_EQ(file_text(path), whole + "PENDING 0 1113 net-send\nDONE 0 1113\n");
  }
}

TEST(EffectJournal, OverlappingCallWaitsAndSeesTheFirstSuccess) {
  TempDir dir;
  fs::path path = dir.path() / "effects.log";
  auto journal = open_ok(path);
  std::atomic<int> runs{0};
  std::atomic<bool> second_ran{false};
  std::atomic<pid_t> second_tid{0};
  std::promise<base::Result<EffectOutcome>> second_result;
  auto second_future = second_result.get_future();
  // Held outside the callback that starts it: the second call can finish only after the first
  // effect has returned, so the thread has to outlive that callback.
  base::OwnedThread second_caller;

  run_within(testsupport::PEER_DEADLINE, "the first run_once", [&] {
    auto first = journal->run_once({0, 42}, EffectKind::NetSend, [&] {
      ++runs;
      // While this effect runs, a second call with the same key starts: it either runs its
      // effect at once (wrong) or goes to sleep waiting for this one.
      second_caller = base::OwnedThread([&] {
        // Set before the call, so that the first effect can look up what this thread is doing
        // while it is blocked.
        second_tid = testsupport::current_tid();
        second_result.set_value(journal->run_once({0, 42}, EffectKind::NetSend, [&] {
          second_ran = true;
          return base::ok();
        }));
      });
      // A sleep in the futex call is the sign that the second caller waits. The condition also
      // ends if its effect runs, so a wrong journal fails the checks below instead of using up the
      // deadline.
      EXPECT_TRUE(testsupport::eventually(
          [&] { return second_ran || testsupport::sleeps_in(second_tid.load(), {SYS_futex}); }));
      return base::ok();
    });
    EXPECT_TRUE(first.ok());
    if (first.ok()) {
      EXPECT_EQ(*first, EffectOutcome::AppliedNow);
    }
  });
  // A plain get() would hang if the waiter were never woken, so the wait for the result has a
  // limit first.
  testsupport::await_or_exit(second_future, testsupport::PEER_DEADLINE, "the second run_once");
  auto second = second_future.get();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, EffectOutcome::AlreadyApplied);
  EXPECT_FALSE(second_ran);
  EXPECT_EQ(runs, 1);
  // The waiter checks the key again after it wakes, before it writes. One that wrote its PENDING
  // line first would leave a second one here.
  EXPECT_EQ(file_text(path), "PENDING 0 42 net-send\nDONE 0 42\n");
}

TEST(EffectJournal, OverlappingCallRunsWhenTheFirstFailed) {
  TempDir dir;
  fs::path path = dir.path() / "effects.log";
  auto journal = open_ok(path);
  std::atomic<bool> second_ran{false};
  std::atomic<bool> second_started{false};
  std::atomic<pid_t> second_tid{0};
  std::promise<base::Result<EffectOutcome>> second_result;
  auto second_future = second_result.get_future();
  base::OwnedThread second_caller;

  run_within(testsupport::PEER_DEADLINE, "the first run_once", [&] {
    auto first = journal->run_once({0, 43}, EffectKind::NetSend, [&] {
      second_caller = base::OwnedThread([&] {
        second_tid = testsupport::current_tid();
        second_result.set_value(journal->run_once({0, 43}, EffectKind::NetSend, [&] {
          second_ran = true;
          return base::ok();
        }));
      });
      EXPECT_TRUE(testsupport::eventually(
          [&] { return second_ran || testsupport::sleeps_in(second_tid.load(), {SYS_futex}); }));
      // The second effect must not have started while this one was still running.
      second_started = second_ran.load();
      // The failure frees the key without applying it, so the waiter has to go on and run its own
      // effect.
      return base::Status(base::other_error("first failed"));
    });
    EXPECT_FALSE(first.ok());
  });
  testsupport::await_or_exit(second_future, testsupport::PEER_DEADLINE, "the second run_once");
  auto second = second_future.get();
  // This was sampled while the first effect still ran. second_ran cannot serve here, since it
  // turns true later in the right course of events as well.
  EXPECT_FALSE(second_started);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, EffectOutcome::AppliedNow);
  EXPECT_TRUE(second_ran);
  // Each caller wrote a PENDING line, and only the one whose effect succeeded wrote a DONE.
  EXPECT_EQ(file_text(path), "PENDING 0 43 net-send\nPENDING 0 43 net-send\nDONE 0 43\n");
}

TEST(EffectJournal, DifferentKeysDoNotWaitForEachOther) {
  TempDir dir;
  auto journal = open_ok(dir.path() / "effects.log");
  std::promise<void> inner_done;
  auto inner_future = inner_done.get_future();
  base::OwnedThread inner_caller;
  run_within(testsupport::PEER_DEADLINE, "the outer run_once", [&] {
    auto outer = journal->run_once({1, 1}, EffectKind::Pty, [&] {
      // Another key runs to completion while this effect is still in progress.
      inner_caller = base::OwnedThread([&] {
        EXPECT_TRUE(journal->run_once({1, 2}, EffectKind::Pty, succeed).ok());
        inner_done.set_value();
      });
      // The outer effect does not return until the inner call is finished. A journal that held one
      // lock for all keys during an effect would block here for good, which the deadline catches.
      testsupport::await_or_exit(inner_future, testsupport::PEER_DEADLINE, "the inner run_once");
      return base::ok();
    });
    EXPECT_TRUE(outer.ok());
  });
  EXPECT_TRUE(journal->is_applied({1, 1}));
  EXPECT_TRUE(journal->is_applied({1, 2}));
}

// Caps the size of files this process may write, so the next journal append fails with EFBIG.
class FileSizeCap {
 public:
  // By default SIGXFSZ ends the process, so it is ignored before the limit is set; a write past
  // the limit then fails with an error. Only the soft limit is lowered, which lets the destructor
  // raise it again without privileges. The limit binds the whole process, not just the journal, so
  // an object of this class should live briefly.
  explicit FileSizeCap(rlim_t bytes) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit cap = old_;
    cap.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &cap);
  }
  // The limit goes back first and the signal's handler second, so no write can meet the cap while
  // the signal is deadly again.
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_{};
};

TEST(EffectJournal, FailedDoneAppendStillMarksAppliedInMemory) {
  TempDir dir;
  fs::path path = dir.path() / "effects.log";
  auto journal = open_ok(path);
  int runs = 0;
  // Made inside the effect but held out here, as the cap must still be in force when the journal
  // appends the DONE line after the effect returns.
  std::unique_ptr<FileSizeCap> cap;
  auto outcome = journal->run_once({0, 8}, EffectKind::NetDial, [&] {
    ++runs;
    // The cap equals the present size, with the PENDING line already in, so not one byte of the
    // DONE line fits.
    cap = std::make_unique<FileSizeCap>(fs::file_size(path));
    return base::ok();
  });
  cap.reset();
  // The call reports an error although the effect ran, because its record did not reach the file.
  // A caller must not read such an error as proof that nothing happened.
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(journal->is_applied({0, 8}));
  EXPECT_EQ(file_text(path), "PENDING 0 8 net-dial\n");

  auto retry = journal->run_once({0, 8}, EffectKind::NetDial, [&] {
    ++runs;
    return base::ok();
  });
  ASSERT_TRUE(retry.ok());
  // The key is applied in memory, so the retry succeeds without a second run and without a DONE
  // line in the file.
  EXPECT_EQ(*retry, EffectOutcome::AlreadyApplied);
  EXPECT_EQ(runs, 1);
}

TEST(EffectJournal, FailedPendingAppendSkipsTheEffect) {
  TempDir dir;
  fs::path path = dir.path() / "effects.log";
  auto journal = open_ok(path);
  bool ran = false;
  // Declared outside the block so that it can be checked once the cap is gone. The starting value
  // is a success, which the failed call has to overwrite.
  base::Result<EffectOutcome> outcome = EffectOutcome::AlreadyApplied;
  {
    // With a limit of 0 the first byte of the PENDING line fails, and an effect whose PENDING line
    // is not written must not start.
    FileSizeCap cap(0);
    outcome = journal->run_once({0, 9}, EffectKind::NetDial, [&] {
      ran = true;
      return base::ok();
    });
  }
  ASSERT_FALSE(outcome.ok());
  EXPECT_FALSE(ran);
  EXPECT_FALSE(journal->is_applied({0, 9}));
  EXPECT_EQ(file_text(path), "");
  // An append that left nothing behind does not spoil the journal: the same object takes the same
  // key once writes work again.
  auto retry = journal->run_once({0, 9}, EffectKind::NetDial, succeed);
  ASSERT_TRUE(retry.ok());
  EXPECT_EQ(*retry, EffectOutcome::AppliedNow);
  EXPECT_EQ(file_text(path), "PENDING 0 9 net-dial\nDONE 0 9\n");
}

// Runs `body` in a forked child and returns its exit code (or -1 when it did not exit). The
// file size limit is per process, so a test that sets one does it there, with SIGXFSZ ignored
// so that going past it is an EFBIG write instead of the end of the child.
template <class F>
int run_in_child(F body) {
  // Output still in the buffers would be copied into the child and could then appear twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  // The child leaves through _exit, so the test program's exit handlers do not run a second time.
  // What it finds reaches the parent only as an exit code, so a body returns codes instead of
  // using assertions.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::_exit(body());
  }
  int status = 0;
  // A child ended by a signal also gives -1, which no exit code can be, so a crash is not taken
  // for a check's result.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Sets only the soft limit. The hard limit stays where it was, which is what allows
// lift_file_size_cap() to undo this later in the same process.
bool cap_file_size(rlim_t bytes) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  limit.rlim_cur = bytes;
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

bool lift_file_size_cap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// Gives 0 for a file that cannot be examined and throws nothing, which suits a child that must
// always end with a code.
std::uint64_t size_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Reports the first failed check of a child on its standard error and gives its exit code.
int child_failed(int code, const char* what) {
  std::fprintf(stderr, "child check %d failed: %s\n", code, what);
  return code;
}

// A limit that lands inside a record makes the write short: the journal cuts the fragment off
// again, so the next record starts on a clean line and the file always loads. A lost PENDING
// line means the effect did not run; a lost DONE line leaves the key applied in memory only.
TEST(EffectJournal, ShortAppendIsCutBackAndLaterRecordsStayWhole) {
  TempDir dir;
  const fs::path path = dir.path() / "effects.log";
  const int code = run_in_child([&]() -> int {
    auto opened = open_effect_journal(path);
    if (!opened.ok()) return child_failed(10, "open");
    auto& journal = **opened;
    // Indexed by op number, 1 to 4; the first element is not used.
    bool ran[5] = {};
    auto run = [&](std::uint64_t op) {
      return journal.run_once({0, op}, EffectKind::NetSend, [&] {
        ran[op] = true;
        return base::ok();
      });
    };
    auto first = run(1);
    if (!first.ok() || *first != EffectOutcome::AppliedNow) return child_failed(11, "op 1");
    // Op 1 left 21 bytes of PENDING and 9 of DONE, so start is 30 and the next cap is 40.
    const std::uint64_t start = size_of(path);
    // 10 bytes of the 21 of "PENDING 0 2 net-send\n" fit.
    if (!cap_file_size(start + 10)) return child_failed(12, "cap");
    auto second = run(2);
    if (second.ok() || ran[2]) return child_failed(13, "op 2 ran or succeeded without its PENDING line");
    if (second.error().message.find("too large") == std::string::npos) return child_failed(14, "op 2 error");
    // The size is back at 30, not 40: the ten bytes that did get written were cut off again.
    if (size_of(path) != start) return child_failed(15, "op 2's fragment stayed in the file");
    if (journal.is_applied({0, 2})) return child_failed(16, "op 2 applied");
    // The PENDING line of op 3 fits, 4 bytes of its "DONE 0 3\n" do.
    if (!cap_file_size(start + 21 + 4)) return child_failed(17, "cap");
    // The cap is now 30 + 21 + 4 = 55. The PENDING line ends at 51, the effect runs, and the DONE
    // line breaks off after four bytes, so the file must return to 51.
    auto third = run(3);
    if (third.ok() || !ran[3]) return child_failed(18, "op 3 did not run or its DONE line was written");
    if (size_of(path) != start + 21) return child_failed(19, "op 3's DONE fragment stayed in the file");
    if (!journal.is_applied({0, 3})) return child_failed(20, "op 3 not applied in memory");
    if (!lift_file_size_cap()) return child_failed(21, "lift");
    auto fourth = run(4);
    if (!fourth.ok() || *fourth != EffectOutcome::AppliedNow) return child_failed(22, "op 4");
    // Cleared so that a second run of op 3 would show in the check after the retry.
    ran[3] = false;
    auto third_again = run(3);
    if (!third_again.ok() || *third_again != EffectOutcome::AlreadyApplied || ran[3])
      return child_failed(23, "op 3 ran again in the same process");
    // The retry of op 2 comes last, which is why its lines stand after those of op 4 in the
    // expected text.
    auto second_again = run(2);
    if (!second_again.ok() || *second_again != EffectOutcome::AppliedNow || !ran[2])
      return child_failed(24, "op 2 retry");
    return 0;
  });
  ASSERT_EQ(code, 0);
  const std::string expected =
      "PENDING 0 1 net-send\nDONE 0 1\n"
      "PENDING 0 3 net-send\n"
      "PENDING 0 4 net-send\nDONE 0 4\n"
      "PENDING 0 2 net-send\nDONE 0 2\n";
  EXPECT_EQ(file_text(path), expected);
  ::testing::internal::CaptureStderr();
  auto reopened = open_ok(path);
  // Silence shows that the file ends with a whole line, so no fragment was left for the open to
  // drop.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(reopened);
  for (std::uint64_t op : {1, 2, 4}) EXPECT_TRUE(reopened->is_applied({0, op})) << op;
  // Its effect ran, but its DONE line never reached the file: after a restart it may run again.
  EXPECT_FALSE(reopened->is_applied({0, 3}));
  EXPECT_EQ(file_text(path), expected);
}

// Makes every ftruncate of this process fail with EIO.
bool refuse_ftruncate() {
  // The architecture is checked first, because system call numbers mean different calls on
  // different ones; anything but x86-64 is let through. Then the call's number is loaded:
  // ftruncate falls through to the EIO answer, and every other call jumps one step over it to the
  // last line, which allows it. A filter cannot be taken off again, so this belongs in a forked
  // child only.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ftruncate, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // Without the no-new-privileges flag the kernel refuses a filter from an unprivileged process,
  // so the flag has to be set first.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// When the fragment of a failed append cannot be cut off, the journal cannot promise that the
// next record lands on a line of its own: it refuses everything until it is opened again, and
// the next open drops the fragment.
TEST(EffectJournal, FailedCutBackRefusesEveryOperationUntilReopened) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the ftruncate filter is written for x86-64";
#endif
  TempDir dir;
  const fs::path path = dir.path() / "effects.log";
  const std::string whole = "PENDING 0 1 net-send\nDONE 0 1\n";
  const int code = run_in_child([&]() -> int {
    auto opened = open_effect_journal(path);
    if (!opened.ok()) return child_failed(10, "open");
    auto& journal = **opened;
    bool ran = false;
    auto run = [&](std::uint64_t op) {
      return journal.run_once({0, op}, EffectKind::NetSend, [&] {
        ran = true;
        return base::ok();
      });
    };
    // Runs before the filter and the cap are in place, so that the journal has one applied key to
    // be asked about later.
    if (!run(1).ok()) return child_failed(11, "op 1");
    ran = false;
    // 77 stands apart from the codes of the failed checks and makes the parent skip the test.
    if (!refuse_ftruncate()) return 77;
    // The ten bytes that fit are "PENDING 0 ", the fragment the parent later finds at the end of
    // the file.
    if (!cap_file_size(size_of(path) + 10)) return child_failed(12, "cap");
    auto second = run(2);
    const std::string refusal =
        "effects journal " + path.string() + " refuses every operation until it is reopened";
    if (second.ok() || ran) return child_failed(13, "op 2 ran or succeeded");
    // Only the start of the message is compared; the journal may add the cause after it.
    if (second.error().message.rfind(refusal, 0) != 0)
      return child_failed(14, "op 2 was not refused with the journal's refusal");
    if (!lift_file_size_cap()) return child_failed(15, "lift");
    // Op 3 is new and op 1 is applied, and even op 1 is refused instead of being answered as
    // applied. The size cap is already lifted, so the refusal comes from the journal's own state
    // and not from another failed write. Both must repeat the error of op 2 word for word.
    for (std::uint64_t op : {3, 1}) {
      auto later = run(op);
      if (later.ok() || ran || later.error().message != second.error().message)
        return child_failed(16, "a later operation was not refused");
    }
    // Asking whether a key is applied still works on a journal that refuses operations.
    if (!journal.is_applied({0, 1}) || journal.is_applied({0, 3})) return child_failed(17, "is_applied");
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "seccomp filters are not available here";
  ASSERT_EQ(code, 0);
  EXPECT_EQ(file_text(path), whole + "PENDING 0 ");
  ::testing::internal::CaptureStderr();
  auto reopened = open_ok(path);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "JOURNAL_TORN_LINE_DROPPED: effects journal " + path.string() +
                ": dropped 10 bytes of a last line that had no line feed\n");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(file_text(path), whole);
  // Op 2 was refused before its effect could start, so after the reopen it runs as if for the
  // first time.
  auto again = reopened->run_once({0, 2}, EffectKind::NetSend, succeed);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(*again, EffectOutcome::AppliedNow);
  EXPECT_EQ(file_text(path), whole + "PENDING 0 2 net-send\nDONE 0 2\n");
}

TEST(EffectJournal, ThrowingEffectReleasesItsKey) {
  TempDir dir;
  auto journal = open_ok(dir.path() / "effects.log");
  // The exception must pass through to the caller, and the key must not stay marked as running on
  // the way out.
  EXPECT_THROW((void)journal->run_once({0, 50}, EffectKind::NetSend,
                                       []() -> base::Status { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // If the key were still held, this call would wait for an effect that is long gone, hence the
  // deadline.
  run_within(testsupport::PEER_DEADLINE, "run_once after a throwing effect", [&] {
    auto again = journal->run_once({0, 50}, EffectKind::NetSend, succeed);
    EXPECT_TRUE(again.ok());
  });
  EXPECT_TRUE(journal->is_applied({0, 50}));
}

TEST(EffectJournal, ConcurrentCallersAllEndAppliedWithAWellFormedFile) {
  TempDir dir;
  fs::path path = dir.path() / "effects.log";
  auto journal = open_ok(path);
  ASSERT_TRUE(journal);
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 40;
  std::atomic<int> effects{0};
  std::atomic<int> unsynced{0};
  std::atomic<int> failures{0};
  run_within(60s, "the concurrent callers", [&] {
    std::vector<std::thread> callers;
    for (int t = 0; t < THREADS; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < PER_THREAD; ++i) {
          // Gives each caller its own range: thread 0 takes ops 1 to 40, thread 7 takes 281 to
          // 320. No two of them share a key, so each call has to answer AppliedNow. The shared key
          // 100000 lies outside all the ranges.
          std::uint64_t op = static_cast<std::uint64_t>(t * PER_THREAD + i + 1);
          auto outcome = journal->run_once({7, op}, EffectKind::NetSend, [&] {
            // Forced writes are shared, but this key's own PENDING line is out before it runs.
            std::string wanted = "PENDING 7 " + std::to_string(op) + " net-send\n";
            if (file_text(path).find(wanted) == std::string::npos) unsynced.fetch_add(1);
            effects.fetch_add(1);
            return base::ok();
          });
          if (!outcome.ok() || *outcome != EffectOutcome::AppliedNow) failures.fetch_add(1);
        }
      });
    }
    // Every caller also races for one shared key; its effect must run exactly once.
    std::vector<std::thread> racers;
    std::atomic<int> shared_runs{0};
    for (int t = 0; t < THREADS; ++t) {
      racers.emplace_back([&] {
        auto outcome = journal->run_once({7, 100000}, EffectKind::NetSend, [&] {
          shared_runs.fetch_add(1);
          return base::ok();
        });
        // A racer may be told either that it applied the key or that it was applied already; only
        // an error counts against it.
        if (!outcome.ok()) failures.fetch_add(1);
      });
    }
    for (auto& c : callers) c.join();
    for (auto& r : racers) r.join();
    // The other failures add up to 328 at most, 320 calls and 8 racers, so a total of 1000 or more
    // points to the shared effect.
    if (shared_runs.load() != 1) failures.fetch_add(1000);
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(unsynced.load(), 0);
  // Counts the effects of the private keys only; the shared one has its own counter.
  EXPECT_EQ(effects.load(), THREADS * PER_THREAD);

  // Whole lines only, one PENDING then one DONE per key.
  std::string text = file_text(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // Marks per op: empty before its first line, "P" after PENDING, "PD" after DONE. A second
  // PENDING, or a DONE that comes first, fails the comparison made before each mark is set.
  std::map<std::uint64_t, std::string> seen;
  std::istringstream lines(text);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    std::istringstream fields(line);
    std::string tag;
    std::uint64_t session = 0, op = 0;
    fields >> tag >> session >> op;
    EXPECT_EQ(session, 7u) << line;
    if (tag == "PENDING") {
      EXPECT_EQ(line, "PENDING 7 " + std::to_string(op) + " net-send");
      EXPECT_EQ(seen[op], "") << line;
      seen[op] = "P";
    } else {
      EXPECT_EQ(line, "DONE 7 " + std::to_string(op));
      EXPECT_EQ(seen[op], "P") << line;
      seen[op] = "PD";
    }
  }
  // 320 private keys and the shared one make 321, so 642 lines. The racers that lost wrote none.
  EXPECT_EQ(count, 2 * (THREADS * PER_THREAD + 1));
  for (const auto& [op, marks] : seen) EXPECT_EQ(marks, "PD") << op;

  journal.reset();
  // The same text has to replay as 321 applied keys with none left pending, so the lines are sound
  // for the parser as well as for the checks above.
  auto state = parse_journal(text);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->applied.size(), static_cast<std::size_t>(THREADS * PER_THREAD + 1));
  EXPECT_TRUE(state->pending.empty());
  auto reopened = open_ok(path);
  ASSERT_TRUE(reopened);
  for (std::uint64_t op = 1; op <= THREADS * PER_THREAD; ++op)
    EXPECT_TRUE(reopened->is_applied({7, op})) << op;
}

}  // namespace
}  // namespace orv::broker
