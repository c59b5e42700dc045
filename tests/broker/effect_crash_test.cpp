// Crash consistency of the effects journal. A child process runs journaled operations on
// several threads and is killed with SIGKILL at random points, round after round; after every
// kill the journal is reopened and checked against what the operations left outside the
// process, and the next child re-drives every operation from the first. At the end every
// operation is re-driven once more without a kill.
//
// Each operation's effect appends its op number to a side file and syncs it, so the parent can
// count how often every effect ran across all the processes. What the journal promises, and so
// what is checked:
//   - the file always loads, and the reopened journal agrees with the file's lines;
//   - an effect runs only after its own PENDING line reached the file (runs <= PENDING lines);
//   - a DONE line is written only after the effect succeeded (applied => ran at least once);
//   - an operation whose DONE reached the file never runs again, in any later process;
//   - a re-drive answers "already applied" exactly for the keys whose DONE is in the file;
//   - in the end every operation is applied, and one that was never caught between its effect
//     and its DONE line (a single PENDING line) ran exactly once.
// An effect that ran but whose DONE line did not reach the file before the kill may run again
// when re-driven: that is the journal's contract, so such repeats are counted, not refused.
//
// Every few rounds the child also runs under a file size limit that lands at a random byte, most
// often inside a record: its appends then fail part-way, as on a full disk. The journal cuts each
// failed append back, so a child stopped by the limit leaves a file of whole lines, and the checks
// above hold for it as for a killed one.
//
// ORV_EFFECT_CRASH_SEED repeats the random choices of a run, ORV_EFFECT_CRASH_ROUNDS lengthens it; without a
// round count the run stops adding rounds after a time budget (at least MIN_ROUNDS), so a loaded machine gets
// fewer rounds rather than a slow test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "broker/effect.hpp"
#include "support/file_text.hpp"
#include "support/store_temp_home.hpp"

namespace orv::broker {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t SESSION = 5;
constexpr std::uint64_t THREADS = 3;
// New operations each child is given beyond the furthest one the journal has seen, more than a
// child can reach before its kill point.
constexpr std::uint64_t WINDOW_OPS = 64;
// The kill point is a random number of journal bytes past where the round started, then a
// random pause of up to MAX_PAUSE_MICROS.
constexpr std::uint64_t MAX_BYTES_PER_ROUND = 900;
constexpr long MAX_PAUSE_MICROS = 400;
constexpr auto ROUND_DEADLINE = std::chrono::seconds(30);
constexpr std::uint64_t DEFAULT_ROUNDS = 120;
constexpr std::uint64_t MIN_ROUNDS = 50;
constexpr auto ROUNDS_BUDGET = std::chrono::seconds(20);
// One round in LIMIT_EVERY runs its child under a file size limit.
constexpr std::uint64_t LIMIT_EVERY = 3;

constexpr EffectKind KINDS[] = {EffectKind::NetSend, EffectKind::NetDial, EffectKind::Spool,
                                EffectKind::Registry};

EffectKind kind_for(std::uint64_t op) { return KINDS[op % std::size(KINDS)]; }

using testsupport::TempDir;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = ::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

using testsupport::file_text;

bool append_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::uint64_t journal_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

void pause_micros(long micros) {
  timespec ts{micros / 1'000'000, (micros % 1'000'000) * 1000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The operation's visible effect: one line with its op number in the side file, synced before
// the effect reports success, so a DONE line is never written for a run the file lacks.
base::Status record_run(int side_fd, std::uint64_t op) {
  if (!append_all(side_fd, std::to_string(op) + "\n")) return base::errno_error(errno, "side file");
  if (::fdatasync(side_fd) != 0) return base::errno_error(errno, "side file sync");
  return base::ok();
}

struct Files {
  fs::path journal;
  fs::path runs;   // one line per effect run, synced
  fs::path skips;  // one line per re-drive answered "already applied"
};

// Exit codes of the child, told apart by the parent.
enum ChildExit : int {
  ChildCompleted = 0,
  ChildOpenFailed = 10,
  ChildRunFailed = 11,
  ChildRepeatNotSkipped = 12,
  ChildSideFileFailed = 13,
  ChildStoppedByLimit = 14,  // a journal append went past the file size limit
  ChildLimitFailed = 15,
};

// The child: re-drives operations 1..limit on THREADS threads (thread t takes every op with
// op % THREADS == t, in order) and asks for each one twice, the second time expecting the
// journal to answer from memory. With `size_cap`, no file of the child may grow past that many
// bytes; the first journal append that does stops the threads. Never returns.
[[noreturn]] void run_child(const Files& files, std::uint64_t limit, std::optional<std::uint64_t> size_cap) {
  if (size_cap) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit cap{};
    if (::getrlimit(RLIMIT_FSIZE, &cap) != 0) ::_exit(ChildLimitFailed);
    cap.rlim_cur = static_cast<rlim_t>(*size_cap);
    if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) ::_exit(ChildLimitFailed);
  }
  auto journal = open_effect_journal(files.journal);
  if (!journal.ok()) {
    std::fprintf(stderr, "child: open journal: %s\n", journal.error().message.c_str());
    ::_exit(ChildOpenFailed);
  }
  int runs_fd = ::open(files.runs.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  int skips_fd = ::open(files.skips.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (runs_fd < 0 || skips_fd < 0) ::_exit(ChildSideFileFailed);

  std::atomic<int> failure{ChildCompleted};
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t op = t == 0 ? THREADS : t; op <= limit && failure.load() == ChildCompleted;
           op += THREADS) {
        EffectKey key{SESSION, op};
        auto first = (*journal)->run_once(key, kind_for(op), [&] { return record_run(runs_fd, op); });
        if (!first.ok()) {
          // Only the size limit may stop a child (EFBIG: "File too large").
          if (size_cap && first.error().message.find("too large") != std::string::npos) {
            int expected = ChildCompleted;
            failure.compare_exchange_strong(expected, ChildStoppedByLimit);
            return;
          }
          std::fprintf(stderr, "child: op %llu: %s\n", static_cast<unsigned long long>(op),
                       first.error().message.c_str());
          failure = ChildRunFailed;
          return;
        }
        // No fsync: a SIGKILL does not lose what write() handed to the kernel.
        if (*first == EffectOutcome::AlreadyApplied && !append_all(skips_fd, std::to_string(op) + "\n")) {
          failure = ChildSideFileFailed;
          return;
        }
        auto again = (*journal)->run_once(key, kind_for(op), [&] { return record_run(runs_fd, op); });
        if (!again.ok() || *again != EffectOutcome::AlreadyApplied) {
          failure = ChildRepeatNotSkipped;
          return;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // No exit handlers: the parent's test framework and leak checks belong to the parent.
  ::_exit(failure.load());
}

// Counts of op numbers, one per complete line; a torn last line is counted as well (its effect
// started) and then completed, so the next line starts fresh.
std::map<std::uint64_t, std::uint64_t> count_lines(const fs::path& path) {
  std::map<std::uint64_t, std::uint64_t> counts;
  std::string text = file_text(path);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    if (!line.empty()) ++counts[std::strtoull(std::string(line).c_str(), nullptr, 10)];
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!text.empty() && text.back() != '\n') {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      append_all(fd, "\n");
      ::close(fd);
    }
  }
  return counts;
}

// What the journal file says, line by line, with this test's own reading of the format.
struct FileLines {
  std::map<std::uint64_t, std::uint64_t> pending_lines;  // op -> PENDING lines
  std::map<std::uint64_t, std::uint64_t> done_lines;     // op -> DONE lines
  std::uint64_t torn = 0;                                // lines cut short by a kill
  std::vector<std::string> foreign;                      // lines no run could have written
  std::uint64_t max_op = 0;
};

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// A prefix of a record that a kill could have cut: "PENDING 5 1" of "PENDING 5 12 net-send".
bool is_record_prefix(std::string_view line) {
  for (std::string_view head : {std::string_view("PENDING "), std::string_view("DONE ")}) {
    if (head.substr(0, std::min(head.size(), line.size())) !=
        line.substr(0, std::min(head.size(), line.size())))
      continue;
    if (line.size() <= head.size()) return true;
    std::string_view rest = line.substr(head.size());
    return rest.find_first_not_of("0123456789 -abcdefghijklmnopqrstuvwxyz") == std::string_view::npos;
  }
  return false;
}

FileLines read_lines(std::string_view text, std::uint64_t limit) {
  FileLines out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (line.empty()) continue;
    // A last line without its line feed is no record, even when its text is whole ("DONE 5 307"
    // cut just before the feed): the journal drops it.
    if (end == std::string_view::npos) {
      if (is_record_prefix(line)) {
        ++out.torn;
      } else {
        out.foreign.emplace_back(line);
      }
      continue;
    }
    auto fields = fields_of(line);
    auto session = fields.size() >= 3 ? number(fields[1]) : std::nullopt;
    auto op = fields.size() >= 3 ? number(fields[2]) : std::nullopt;
    bool whole = session && op && *session == SESSION && *op >= 1 && *op <= limit &&
                 ((fields[0] == "PENDING" && fields.size() == 4 && fields[3] == as_str(kind_for(*op))) ||
                  (fields[0] == "DONE" && fields.size() == 3));
    if (whole) {
      (fields[0] == "DONE" ? out.done_lines : out.pending_lines)[*op]++;
      out.max_op = std::max(out.max_op, *op);
    } else if (is_record_prefix(line)) {
      ++out.torn;
    } else {
      out.foreign.emplace_back(line);
    }
  }
  return out;
}

struct Figures {
  std::uint64_t rounds = 0;
  std::uint64_t kills = 0;
  std::uint64_t completed = 0;  // children that finished before their kill point
  std::uint64_t torn_lines = 0;
  std::uint64_t skipped_redrives = 0;  // re-drives the journal answered "already applied"
  std::uint64_t repeated_runs = 0;     // effects run again after a kill before their DONE
  std::uint64_t limit_rounds = 0;      // rounds whose child ran under a file size limit
  std::uint64_t stopped_by_limit = 0;  // children the limit stopped before their kill point
};

// The record kept across rounds: how many runs an op had when its DONE was first seen.
struct Ledger {
  std::map<std::uint64_t, std::uint64_t> runs_when_applied;
};

// Checks the journal and the side files after a child ended; returns the loaded state.
JournalState check_after_round(const Files& files, std::uint64_t limit, Ledger& ledger,
                               const std::string& where) {
  std::string text = file_text(files.journal);
  auto parsed = parse_journal(text);
  EXPECT_TRUE(parsed.ok()) << where << ": journal text does not parse: "
                           << (parsed.ok() ? "" : parsed.error().message);
  if (!parsed.ok()) return {};

  // The journal as a restarted broker sees it: it must open, and agree with the file.
  auto journal = open_effect_journal(files.journal);
  EXPECT_TRUE(journal.ok()) << where
                            << ": journal does not load: " << (journal.ok() ? "" : journal.error().message);
  if (!journal.ok()) return {};
  std::string reopened = file_text(files.journal);
  EXPECT_TRUE(reopened.empty() || reopened.back() == '\n') << where << ": reopening leaves a torn last line";

  FileLines lines = read_lines(text, limit);
  for (const auto& line : lines.foreign) ADD_FAILURE() << where << ": journal line no run wrote: " << line;

  auto runs = count_lines(files.runs);
  for (const auto& [op, n] : runs) {
    EXPECT_GE(op, 1u) << where;
    EXPECT_LE(op, limit) << where << ": an op no child was given ran";
  }
  for (std::uint64_t op = 1; op <= limit; ++op) {
    EffectKey key{SESSION, op};
    const bool applied = parsed->applied.contains(key);
    const std::uint64_t ran = runs.contains(op) ? runs[op] : 0;
    const std::uint64_t pending_lines = lines.pending_lines.contains(op) ? lines.pending_lines[op] : 0;
    const std::string what = where + ", op " + std::to_string(op);

    EXPECT_EQ((*journal)->is_applied(key), applied) << what << ": the loaded journal disagrees with its file";
    EXPECT_EQ(applied, lines.done_lines.contains(op)) << what;
    EXPECT_LE(ran, pending_lines) << what << ": an effect ran without a PENDING line of its own";
    if (applied) {
      EXPECT_GE(ran, 1u) << what << ": DONE written for an effect that never ran";
    }
    if (lines.done_lines.contains(op)) {
      EXPECT_GE(pending_lines, 1u) << what << ": DONE without PENDING";
    }

    auto seen = ledger.runs_when_applied.find(op);
    if (seen != ledger.runs_when_applied.end()) {
      EXPECT_TRUE(applied) << what << ": an applied op is no longer applied";
      EXPECT_EQ(ran, seen->second) << what << ": an op whose DONE reached the file ran again";
    } else if (applied) {
      ledger.runs_when_applied[op] = ran;
    }
  }
  return std::move(*parsed);
}

// Ends the child: waits for the journal to grow to `target_size` (or for the child to finish),
// pauses, kills it. Returns true when the kill landed on a running child.
bool kill_at(pid_t pid, const fs::path& journal, std::uint64_t target_size, long pause, int& status,
             const std::string& where) {
  const auto deadline = Clock::now() + ROUND_DEADLINE;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return false;
    if (journal_size(journal) >= target_size) break;
    if (Clock::now() > deadline) {
      ADD_FAILURE() << where << ": the child made no progress before the deadline";
      break;
    }
    pause_micros(50);
  }
  pause_micros(pause);
  ::kill(pid, SIGKILL);
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (Clock::now() > deadline + std::chrono::seconds(10)) {
      ADD_FAILURE() << where << ": a killed child never ended";
      return true;
    }
    pause_micros(200);
  }
  // A child that finished between the last check and the kill counts as completed.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(EffectJournalCrash, KilledAtRandomPointsNeverRepeatsAppliedEffectsAndAppliesEverything) {
  const std::uint64_t seed = env_number("ORV_EFFECT_CRASH_SEED", std::random_device{}());
  const std::uint64_t rounds = env_number("ORV_EFFECT_CRASH_ROUNDS", DEFAULT_ROUNDS);
  // On a loaded machine the syncs slow every round: unless a count was asked for, stop adding
  // rounds once the budget is spent and enough have run.
  const bool budgeted = ::getenv("ORV_EFFECT_CRASH_ROUNDS") == nullptr;
  std::printf("effect crash test: seed %llu, %llu rounds (ORV_EFFECT_CRASH_SEED / ORV_EFFECT_CRASH_ROUNDS)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(rounds));
  std::fflush(stdout);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  const auto started = Clock::now();

  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const Files files{dir.path() / "effects.log", dir.path() / "runs", dir.path() / "skips"};
  Ledger ledger;
  Figures figures;
  std::uint64_t limit = 0;

  for (std::uint64_t round = 0; round < rounds && !testing::Test::HasFailure(); ++round) {
    if (budgeted && round >= MIN_ROUNDS && Clock::now() - started > ROUNDS_BUDGET) break;
    const std::string where = "round " + std::to_string(round);
    std::string text = file_text(files.journal);
    limit = std::max(limit, read_lines(text, std::max<std::uint64_t>(limit, 1)).max_op + WINDOW_OPS);
    const std::uint64_t start_size = journal_size(files.journal);
    const std::uint64_t target = start_size + random() % (MAX_BYTES_PER_ROUND + 1);
    const long pause = static_cast<long>(random() % (MAX_PAUSE_MICROS + 1));
    // Each round starts a fresh skips file, so that it stays smaller than the journal and a
    // size limit meant for the journal never stops the child at a side file.
    std::error_code ec;
    if (fs::exists(files.skips)) fs::resize_file(files.skips, 0, ec);
    ASSERT_FALSE(ec) << ec.message();
    const auto skips_before = count_lines(files.skips);
    auto applied_before = parse_journal(text);
    ASSERT_TRUE(applied_before.ok());
    std::optional<std::uint64_t> size_cap;
    if (random() % LIMIT_EVERY == 0) {
      size_cap = start_size + random() % (MAX_BYTES_PER_ROUND + 1);
      ++figures.limit_rounds;
    }

    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
    if (pid == 0) run_child(files, limit, size_cap);

    int status = 0;
    const bool killed = kill_at(pid, files.journal, target, pause, status, where);
    ++figures.rounds;
    if (killed) {
      ++figures.kills;
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << where << ": child ended by signal " << WTERMSIG(status);
      if (size_cap && WEXITSTATUS(status) == ChildStoppedByLimit) {
        // Every failed append was cut back: whole lines only, within the limit.
        ++figures.stopped_by_limit;
        std::string left = file_text(files.journal);
        EXPECT_LE(left.size(), *size_cap) << where;
        EXPECT_TRUE(left.empty() || left.back() == '\n') << where << ": a failed append left a fragment";
        EXPECT_EQ(read_lines(left, limit).torn, 0u) << where << ": a failed append left a fragment";
      } else {
        ASSERT_EQ(WEXITSTATUS(status), ChildCompleted) << where << ": child failed";
        ++figures.completed;
      }
    }

    // A re-drive is answered "already applied" only for keys whose DONE was in the file when
    // this child started.
    auto skips_after = count_lines(files.skips);
    for (const auto& [op, n] : skips_after) {
      std::uint64_t new_skips = n - (skips_before.contains(op) ? skips_before.at(op) : 0);
      if (new_skips == 0) continue;
      figures.skipped_redrives += new_skips;
      EXPECT_EQ(new_skips, 1u) << where << ", op " << op << ": skipped twice by one child";
      EXPECT_TRUE(applied_before->applied.contains({SESSION, op}))
          << where << ", op " << op << ": answered already applied without a DONE line";
    }
    check_after_round(files, limit, ledger, where);
  }
  ASSERT_FALSE(testing::Test::HasFailure());

  // The last re-drive, with nothing killed: every operation any child was given.
  auto before = parse_journal(file_text(files.journal));
  ASSERT_TRUE(before.ok());
  auto runs_before = count_lines(files.runs);
  std::uint64_t final_skipped = 0;
  std::uint64_t final_applied = 0;
  {
    auto journal = open_effect_journal(files.journal);
    ASSERT_TRUE(journal.ok()) << journal.error().message;
    int runs_fd = ::open(files.runs.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(runs_fd, 0);
    for (std::uint64_t op = 1; op <= limit; ++op) {
      EffectKey key{SESSION, op};
      auto outcome = (*journal)->run_once(key, kind_for(op), [&] { return record_run(runs_fd, op); });
      ASSERT_TRUE(outcome.ok()) << "op " << op << ": " << outcome.error().message;
      const bool was_applied = before->applied.contains(key);
      EXPECT_EQ(*outcome, was_applied ? EffectOutcome::AlreadyApplied : EffectOutcome::AppliedNow)
          << "op " << op;
      (was_applied ? final_skipped : final_applied)++;
    }
    ::close(runs_fd);
  }
  auto after = check_after_round(files, limit, ledger, "after the last re-drive");
  auto runs = count_lines(files.runs);
  FileLines lines = read_lines(file_text(files.journal), limit);
  std::uint64_t once = 0;
  figures.torn_lines = lines.torn;
  for (std::uint64_t op = 1; op <= limit; ++op) {
    EffectKey key{SESSION, op};
    EXPECT_TRUE(after.applied.contains(key)) << "op " << op << " is not applied in the end";
    std::uint64_t ran = runs.contains(op) ? runs[op] : 0;
    std::uint64_t ran_before = runs_before.contains(op) ? runs_before[op] : 0;
    EXPECT_EQ(ran, ran_before + (before->applied.contains(key) ? 0 : 1)) << "op " << op;
    EXPECT_GE(ran, 1u) << "op " << op;
    if (lines.pending_lines[op] == 1) {
      EXPECT_EQ(ran, 1u) << "op " << op << ": one PENDING line, yet ran again";
    }
    if (ran == 1) ++once;
    figures.repeated_runs += ran > 0 ? ran - 1 : 0;
  }
  EXPECT_GE(figures.kills + figures.stopped_by_limit, figures.rounds / 2)
      << "most rounds should end in a kill or at the size limit";
  EXPECT_GT(figures.stopped_by_limit, 0u) << "no child was stopped by the size limit";

  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf(
      "effect crash test: seed %llu: %llu rounds, %llu kills survived, %llu children finished first, "
      "%llu ops; re-driven and answered already applied: %llu by children, %llu at the end; "
      "applied by the last re-drive: %llu; ran exactly once: %llu; repeated runs after a kill "
      "between effect and DONE: %llu; torn journal lines: %llu; rounds under a size limit: %llu, "
      "stopped by it: %llu; %.1f s\n",
      static_cast<unsigned long long>(seed), static_cast<unsigned long long>(figures.rounds),
      static_cast<unsigned long long>(figures.kills), static_cast<unsigned long long>(figures.completed),
      static_cast<unsigned long long>(limit), static_cast<unsigned long long>(figures.skipped_redrives),
      static_cast<unsigned long long>(final_skipped), static_cast<unsigned long long>(final_applied),
      static_cast<unsigned long long>(once), static_cast<unsigned long long>(figures.repeated_runs),
      static_cast<unsigned long long>(figures.torn_lines),
      static_cast<unsigned long long>(figures.limit_rounds),
      static_cast<unsigned long long>(figures.stopped_by_limit), seconds);
  RecordProperty("seed", std::to_string(seed));
  RecordProperty("kills", std::to_string(figures.kills));
  RecordProperty("ops", std::to_string(limit));
  RecordProperty("stopped_by_limit", std::to_string(figures.stopped_by_limit));
}

}  // namespace
}  // namespace orv::broker
