#pragma once
// The effects journal: runs each side effect at most once per client-chosen operation.
//
// Every broker command that carries an `op_id` hands its side effect to `EffectJournal::run_once`
// under a key (session, op). A brain that restarts and repeats its commands with the same op ids
// then gets "already applied" instead of a second effect. Durable kinds are recorded in an
// append-only text file, replayed when the journal is opened, so the protection survives a broker
// restart as far as the file reaches:
//
//   PENDING <session> <op> <kind name>\n     before a durable effect runs
//   DONE <session> <op>\n                    after it succeeded
//
// A network effect (`run_net_once`, session NET_EFFECT_SESSION) also names its use, the command
// and its target, on both lines, and on the DONE line the id it produced (net_use.hpp):
//
//   PENDING 0 <op> <kind name> <command> <target>\n
//   DONE 0 <op> <command> <target>[ <produced id>]\n
//
// so that a restarted broker still knows which command and target an op_id belongs to, and
// which connection and stream ids it must not hand out again. Files written before network
// lines named their use still load: their records mean what they meant, a kind and nothing more.
//
// Each line is forced to the storage device before `run_once` goes on. Concurrent callers share
// forced writes (group commit): lines appended while one write and fdatasync are in flight go
// out together in the next one, and no caller continues before the fdatasync that covers its
// own line has returned. Keys of kind pty live in memory only.
//
// A record counts only once its line feed is in the file, and only when the line is exactly
// what the journal writes (no carriage return, no extra blanks or fields). The open reads the
// file once, whatever its size, line by line (effect_replay.hpp), and keeps its keys compactly
// (effect_keys.hpp): a journal only grows, and a broker must start on all of it. The file is only
// appended to, with two exceptions that remove bytes that are not records: at open, a last line
// without its line feed (torn by a crash or a full disk) is cut off; and an append that fails
// or writes only part of its lines is cut back to where it started, so the next record never
// lands glued to a fragment. If that cut fails too, the journal refuses every further
// operation until it is opened again. A failed append is the caller's error naming the file
// ("<path>: No space left on device (os error 28)"), and goes to standard error once for each
// kind of failure in a row.
//
// Usage (broker):
//   ORV_TRY_ASSIGN(auto journal, open_effect_journal(path));          // shared_ptr<EffectJournal>
//   auto outcome = journal->run_net_once(op_id, dial_use(remote_hex),     // do_dial gives the conn id
//                                        [&]() -> NetEffectResult { return do_dial(); });
//   if (!outcome.ok()) ...; bool applied_now = *outcome == EffectOutcome::AppliedNow;

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/mutex.hpp"
#include "base/result.hpp"
#include "base/thread_safety.hpp"
#include "broker/effect_keys.hpp"
#include "broker/effect_kind.hpp"
#include "broker/effect_replay.hpp"
#include "broker/net_use.hpp"
#include "platform/fd.hpp"

namespace orv::broker {

struct EffectKeyHash {
  std::size_t operator()(const EffectKey& key) const noexcept {
    // Mix the two halves so (a, b) and (b, a) land apart.
    std::uint64_t h = key.session * 0x9E3779B97F4A7C15ull;
    h ^= key.op + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
  }
};

using EffectKeySet = std::unordered_set<EffectKey, EffectKeyHash>;

enum class EffectOutcome : std::uint8_t {
  AppliedNow,      // the effect ran during this call and succeeded
  AlreadyApplied,  // the key had been applied before; the effect did not run
};

// What a network effect gives back: success with the id it produced (a dial's connection, an
// open's stream; none for a send), or its error.
using NetEffectResult = base::Result<std::optional<std::uint64_t>>;

// What a journal file describes, as plain sets and maps for tests and tools: the two sets; for
// network keys whose lines name their use, that use (the DONE line's, else the last PENDING
// line's before it), which gives their kind; for the other keys, the kind of the PENDING line
// that preceded the key's completion (a key applied by DONE alone has none); and every
// connection and stream id a line names.
struct JournalState {
  EffectKeySet applied;
  EffectKeySet pending;
  std::unordered_map<EffectKey, EffectKind, EffectKeyHash> kinds;
  std::unordered_map<EffectKey, NetOpUse, EffectKeyHash> uses;
  NetIds net_ids;
};

// Parses journal text as the open reads a file (JournalReader). Lines that are not records are
// skipped, and so is text after the last line feed, whatever its bytes; a whole line that is
// not UTF-8 is an invalid-data error naming the byte offset. Exposed for tests.
base::Result<JournalState> parse_journal(std::string_view text);
// The same view of what a reader gathered.
JournalState journal_state(JournalReplay replay);

class EffectJournal {
 public:
  // Prefer open_effect_journal; this adopts an fd opened for appending to a file of `size`
  // bytes that ends with a whole line (or is empty), and what the file described.
  EffectJournal(std::filesystem::path path, JournalReplay replay, platform::Fd append_fd, std::uint64_t size);
  ~EffectJournal();
  EffectJournal(const EffectJournal&) = delete;
  EffectJournal& operator=(const EffectJournal&) = delete;

  // Runs `effect` (a callable taking nothing and returning base::Status) unless `key` is applied.
  // Returns AppliedNow when it ran and succeeded, AlreadyApplied when it was skipped, or the error
  // of the PENDING append, of the effect, or of the DONE append. The effect runs on the calling
  // thread without the journal lock held, so a slow effect blocks only callers of the same key:
  // a second call with a key whose effect is running waits for it, then answers AlreadyApplied if
  // it succeeded or runs its own effect if it failed.
  template <class F>
    requires std::is_invocable_r_v<base::Status, F&>
  base::Result<EffectOutcome> run_once(EffectKey key, EffectKind kind, F effect) {
    return run_once_impl(key, kind, nullptr, [&effect]() -> NetEffectResult {
      ORV_TRY(effect());
      return std::optional<std::uint64_t>();
    });
  }

  // The same for a network effect under (NET_EFFECT_SESSION, op_id) and the kind of the use's
  // command, with the use on its PENDING and DONE lines and, on the DONE line, the id `effect`
  // produced.
  template <class F>
    requires std::is_invocable_r_v<NetEffectResult, F&>
  base::Result<EffectOutcome> run_net_once(std::uint64_t op_id, const NetOpUse& use, F effect) {
    return run_once_impl({NET_EFFECT_SESSION, op_id}, kind_of(use.command), &use,
                         [&effect]() -> NetEffectResult { return effect(); });
  }

  // True when the key's effect has completed (a pending key reads false).
  bool is_applied(EffectKey key) const;
  // The kind under which a durable key was applied, as far as this process or the file knows.
  std::optional<EffectKind> applied_kind(EffectKey key) const;
  // The use under which a network key was applied, when its lines named one.
  std::optional<NetOpUse> applied_use(EffectKey key) const;
  // The connection and stream ids the file named when it was opened.
  const NetIds& net_ids_at_open() const { return net_ids_at_open_; }

  const std::filesystem::path& path() const { return path_; }

 private:
  // One caller's line on its way to the disk; lives on that caller's stack.
  struct LineWaiter {
    std::optional<base::Status> result;  // set by the caller that wrote and synced it
  };

  // `use` is set for a network effect, whose lines name it.
  base::Result<EffectOutcome> run_once_impl(EffectKey key, EffectKind kind, const NetOpUse* use,
                                            const std::function<NetEffectResult()>& effect);
  // Queues the line and returns once a write and fdatasync that include it have returned
  // (their status). `lock` holds mutex_ on entry and on return; it is released while waiting
  // and while writing, which the thread-safety analysis does not follow (it sees the lock held
  // throughout, so the fields read in between are the locals and `fd_`).
  base::Status append_line(std::unique_lock<std::mutex>& lock, const std::string& line) REQUIRES(mutex_);
  // Keeps the outcome of an append: a failure that differs from the one before is written to
  // standard error.
  void note_append(const base::Status& status) REQUIRES(mutex_);

  std::filesystem::path path_;
  mutable base::Mutex mutex_;
  std::condition_variable running_done_;
  EffectKeyTable keys_ GUARDED_BY(mutex_);
  const NetIds net_ids_at_open_;
  // Keys whose effect is running now, so overlapping calls wait.
  EffectKeySet running_ GUARDED_BY(mutex_);
  platform::Fd fd_;                            // written by the one caller that is flushing, without the lock
  std::uint64_t size_ GUARDED_BY(mutex_) = 0;  // the file's length: whole records only
  // Set when a failed append could not be cut back.
  std::optional<base::Error> broken_ GUARDED_BY(mutex_);
  // The last append's failure, while appends fail.
  std::optional<std::string> last_append_failure_ GUARDED_BY(mutex_);
  // Group commit: records queued for the next forced write, their callers, and whether a
  // caller is writing now (then the others wait for `flushed_`).
  std::string queued_ GUARDED_BY(mutex_);
  std::vector<LineWaiter*> queued_waiters_ GUARDED_BY(mutex_);
  bool flushing_ GUARDED_BY(mutex_) = false;
  std::condition_variable flushed_;
  std::atomic<std::size_t> callers_{0};  // threads inside run_once, for the leader's one wait
};

// Creates the parent directories, opens the file for appending, creating it when absent, and
// replays it (a missing file is an empty journal), reading it once from its start, whatever its
// size. Anything but a regular file in its place, and a symbolic link (it is never followed),
// fails the open naming the file, before anything is created or opened for writing. A last
// line without its line feed is cut off, with one diagnostic line giving the number of bytes
// dropped. A file whose whole lines are not all UTF-8 fails the open with its path and the
// offset of the first bad byte, and is left as it is.
// The file is locked for as long as the journal is open: a second open of it, in this process
// or another broker's, fails with "effects journal <path> is in use by another broker".
base::Result<std::shared_ptr<EffectJournal>> open_effect_journal(const std::filesystem::path& path);

}  // namespace orv::broker
