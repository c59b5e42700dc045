#include "broker/effect.hpp"

#include <charconv>
#include <optional>
#include <thread>
#include <vector>

#include "base/diag.hpp"
#include "base/utf8.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"

namespace orv::broker {

namespace {

std::string pending_line(EffectKey key, EffectKind kind, const NetOpUse* use) {
  std::string line = "PENDING " + std::to_string(key.session) + " " + std::to_string(key.op) + " " +
                     std::string(as_str(kind));
  if (use) line += " " + use_words(*use);
  return line;
}

std::string done_line(EffectKey key, const NetOpUse* use, std::optional<std::uint64_t> produced) {
  std::string line = "DONE " + std::to_string(key.session) + " " + std::to_string(key.op);
  if (use) line += " " + use_words(*use);
  if (use && produced) line += " " + std::to_string(*produced);
  return line;
}

// What the open reads of the file at a time.
constexpr std::size_t JOURNAL_READ_PIECE = 1024 * 1024;

// The journal's own errors name its file.
base::Error journal_error(const std::filesystem::path& path, const base::Error& cause) {
  if (cause.message.starts_with(path.string() + ": ")) return cause;
  return base::Error{cause.kind, path.string() + ": " + cause.message};
}

// Feeds the whole file to `reader`, from its start, a piece at a time.
base::Status read_journal(const std::filesystem::path& path, const platform::Fd& file,
                          JournalReader& reader) {
  std::vector<std::uint8_t> piece(JOURNAL_READ_PIECE);
  for (;;) {
    auto got = platform::read_some(file, piece);
    if (!got.ok()) return journal_error(path, got.error());
    if (*got == 0) return base::ok();
    auto fed = reader.feed(std::string_view(reinterpret_cast<const char*>(piece.data()), *got));
    if (!fed.ok()) return journal_error(path, fed.error());
  }
}

// Cuts the file back to `size` bytes and forces that to the device, undoing a failed append.
base::Status cut_back(int fd, std::uint64_t size) {
  if (auto cut = platform::truncate_file(fd, size); !cut.ok())
    return base::Error{cut.error().kind, "cut the journal back: " + cut.error().message};
  return platform::sync_data(fd);
}

}  // namespace

base::Result<JournalState> parse_journal(std::string_view text) {
  JournalReader reader;
  ORV_TRY(reader.feed(text));
  return journal_state(std::move(reader).finish());
}

JournalState journal_state(JournalReplay replay) {
  JournalState state;
  replay.keys.for_each([&](EffectKey key, bool applied) {
    (applied ? state.applied : state.pending).insert(key);
    if (auto use = replay.keys.use(key)) state.uses.emplace(key, std::move(*use));
    if (auto kind = replay.keys.kind(key)) state.kinds.emplace(key, *kind);
  });
  state.net_ids = std::move(replay.net_ids);
  return state;
}

EffectJournal::EffectJournal(std::filesystem::path path, JournalReplay replay, platform::Fd append_fd,
                             std::uint64_t size)
    : path_(std::move(path)),
      keys_(std::move(replay.keys)),
      net_ids_at_open_(std::move(replay.net_ids)),
      fd_(std::move(append_fd)),
      size_(size) {}

EffectJournal::~EffectJournal() = default;

base::Status EffectJournal::append_line(std::unique_lock<std::mutex>& lock, const std::string& line) {
  // Each record goes into the write with its line feed, so a crash splits no more than needed.
  queued_.append(line);
  queued_.push_back('\n');
  LineWaiter mine;
  queued_waiters_.push_back(&mine);
  while (!mine.result) {
    if (flushing_) {
      flushed_.wait(lock);
      continue;
    }
    // Nobody is writing: this caller writes everything queued so far, its own line included,
    // and answers for all of it. Lines queued meanwhile wait for the next round. Callers that
    // are inside run_once but have not queued yet (typically just woken by the previous round)
    // get a few chances to join, so a round is not spent on a single line while they are a few
    // microseconds away; a caller that is alone does not wait for anyone.
    flushing_ = true;
    for (int chance = 0; chance < 3 && callers_.load(std::memory_order_relaxed) > queued_waiters_.size();
         ++chance) {
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
    std::string batch = std::move(queued_);
    queued_.clear();
    std::vector<LineWaiter*> waiters = std::move(queued_waiters_);
    queued_waiters_.clear();
    const std::uint64_t before = size_;
    base::Status status = broken_ ? base::Status(*broken_) : base::ok();
    if (status.ok()) {
      lock.unlock();
      status = platform::write_all(fd_.get(), base::as_bytes(batch));
      if (status.ok()) status = platform::sync_data(fd_.get());
      // A failed or short write (a full disk, the file size limit) may have left part of the
      // batch in the file; cut it off, so the next record does not land glued to a fragment
      // and nothing half-written is read back as a record.
      base::Status cut = status.ok() ? base::ok() : cut_back(fd_.get(), before);
      lock.lock();
      if (!status.ok()) status = journal_error(path_, status.error());
      note_append(status);
      if (status.ok()) {
        size_ = before + batch.size();
      } else if (!cut.ok()) {
        broken_ = base::other_error(
            "effects journal " + path_.string() + " refuses every operation until it is " +
            "reopened: an append failed (" + status.error().message + ") and cutting the file back to " +
            std::to_string(before) + " bytes failed too (" + cut.error().message + ")");
        status = *broken_;
      }
    }
    flushing_ = false;
    for (LineWaiter* waiter : waiters) waiter->result = status;
    flushed_.notify_all();
  }
  return std::move(*mine.result);
}

void EffectJournal::note_append(const base::Status& status) {
  if (status.ok()) {
    last_append_failure_.reset();
    return;
  }
  // Said once for each kind of failure in a row: a full disk fails every append until it has
  // room again, and each caller hears of it in its own reply.
  if (last_append_failure_ == status.error().message) return;
  last_append_failure_ = status.error().message;
  base::diag_line("EFFECTS_JOURNAL_APPEND_FAILED: ", status.error().message);
}

base::Result<EffectOutcome> EffectJournal::run_once_impl(EffectKey key, EffectKind kind, const NetOpUse* use,
                                                         const std::function<NetEffectResult()>& effect) {
  const bool durable = is_durable(kind);
  base::MutexLock lock(mutex_);
  if (broken_) return *broken_;
  callers_.fetch_add(1, std::memory_order_relaxed);
  struct Leave {
    std::atomic<std::size_t>& callers;
    ~Leave() { callers.fetch_sub(1, std::memory_order_relaxed); }
  } leave{callers_};
  // Two requests with one key must not both perform the effect: the later one waits for the
  // earlier one's outcome. The key counts as running from here on, while its PENDING line is on
  // its way out with the lock released, until its outcome is known.
  while (running_.contains(key)) running_done_.wait(lock.native());
  if (broken_) return *broken_;
  if (keys_.is_applied(key)) return EffectOutcome::AlreadyApplied;
  running_.insert(key);
  auto stop_running = [&]() REQUIRES(mutex_) {
    running_.erase(key);
    running_done_.notify_all();
  };
  if (durable) {
    base::Status written = append_line(lock.native(), pending_line(key, kind, use));
    if (!written.ok()) {
      stop_running();
      return std::move(written).error();
    }
  }
  keys_.set_pending(key);
  lock.unlock();

  NetEffectResult result = [&] {
    try {
      return effect();
    } catch (...) {
      // An effect that throws must not leave later callers of its key waiting for ever.
      base::MutexLock relock(mutex_);
      stop_running();
      throw;
    }
  }();

  lock.lock();
  if (!result.ok()) {
    stop_running();
    return std::move(result).error();
  }
  base::Status done = durable ? append_line(lock.native(), done_line(key, use, *result)) : base::ok();
  // The effect has happened even when its DONE line could not be written: remember that in
  // memory so a retry in this process does not repeat it. Only a restart can re-run it.
  keys_.set_applied(key);
  if (durable && use) {
    keys_.note_use(key, use->command, use->target);
  } else if (durable) {
    keys_.note_kind(key, kind);
  }
  stop_running();
  if (!done.ok()) return std::move(done).error();
  return EffectOutcome::AppliedNow;
}

bool EffectJournal::is_applied(EffectKey key) const {
  base::MutexLock lock(mutex_);
  return keys_.is_applied(key);
}

std::optional<EffectKind> EffectJournal::applied_kind(EffectKey key) const {
  base::MutexLock lock(mutex_);
  if (!keys_.is_applied(key)) return std::nullopt;
  if (auto use = keys_.use(key)) return kind_of(use->command);
  return keys_.kind(key);
}

std::optional<NetOpUse> EffectJournal::applied_use(EffectKey key) const {
  base::MutexLock lock(mutex_);
  if (!keys_.is_applied(key)) return std::nullopt;
  return keys_.use(key);
}

base::Result<std::shared_ptr<EffectJournal>> open_effect_journal(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return base::errno_error(ec.value(), "create " + parent.string());
  }

  // Looked at before the file is opened for appending, so that a link or what is not a regular
  // file is refused without being created or opened for writing.
  bool created = false;
  if (auto probe = platform::open_regular_file(path, true); !probe.ok()) {
    if (probe.error().kind != base::ErrorKind::NotFound) return journal_error(path, probe.error());
    created = true;
  }
  // Never through a link: the journal would be created or appended to wherever it points.
  auto opened = platform::open_for_append(path, {.no_follow = true, .readable = true});
  if (!opened.ok()) return journal_error(path, opened.error());
  platform::Fd file = std::move(opened).value();
  // One broker per journal, for as long as it is open: two writers would each run what the
  // other recorded, and the file's promise of once would hold for neither.
  auto locked = platform::try_lock_open_file(file.get());
  if (!locked.ok()) return journal_error(path, locked.error());
  if (!*locked) return base::other_error("effects journal " + path.string() + " is in use by another broker");
  // Now that nobody else can append, the file as it is, read once through the handle that
  // appends to it (writes go to the end whatever was read).
  JournalReader reader;
  ORV_TRY(read_journal(path, file, reader));
  const std::uint64_t size = reader.fed_bytes();
  const std::uint64_t complete = reader.complete_bytes();  // up to and including the last line feed
  JournalReplay replay = std::move(reader).finish();

  if (created) (void)platform::sync_dir(parent);

  // A last line without its line feed was cut short while being written (a crash, a full
  // disk): it is no record, and completing it with a line feed would make a fragment such as
  // "DONE 0 111" of "DONE 0 1113" read as one. Drop it, so the next record starts clean.
  if (complete < size) {
    ORV_TRY(cut_back(file.get(), complete));
    base::diag_line("JOURNAL_TORN_LINE_DROPPED: ", "effects journal " + path.string() + ": dropped " +
                                                       std::to_string(size - complete) +
                                                       " bytes of a last line that had no line feed");
  }

  return std::make_shared<EffectJournal>(path, std::move(replay), std::move(file), complete);
}

}  // namespace orv::broker
