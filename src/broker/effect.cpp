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

// Splits at single blanks, keeping empty fields, so a doubled blank shows as an empty field.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    std::size_t blank = line.find(' ');
    fields.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) return fields;
    line.remove_prefix(blank + 1);
  }
}

std::optional<std::uint64_t> parse_u64(std::string_view field) {
  if (field.empty()) return std::nullopt;
  for (char c : field)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || ptr != field.data() + field.size()) return std::nullopt;
  return value;
}

std::optional<EffectKind> kind_named(std::string_view name) {
  for (EffectKind kind :
       {EffectKind::Pty, EffectKind::Spool, EffectKind::Registry, EffectKind::NetDial, EffectKind::NetSend})
    if (as_str(kind) == name) return kind;
  return std::nullopt;
}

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

struct Record {
  EffectKey key;
  std::optional<EffectKind> pending_kind;  // set for a PENDING line, empty for a DONE line
  std::optional<NetOpUse> use;             // set when the line names a network use
  std::optional<std::uint64_t> produced;   // what a DONE line says the effect produced
};

// The network use of fields[at] and fields[at + 1], when the key is a network key and the
// command's kind is `kind` (for a PENDING line).
std::optional<NetOpUse> net_use_at(const std::vector<std::string_view>& fields, std::size_t at, EffectKey key,
                                   std::optional<EffectKind> kind) {
  if (key.session != NET_EFFECT_SESSION || fields.size() < at + 2) return std::nullopt;
  auto use = use_from_words(fields[at], fields[at + 1]);
  if (!use || (kind && kind_of(use->command) != *kind)) return std::nullopt;
  return use;
}

// A record is a line (without its line feed) exactly as the journal writes one: the same
// blanks, numbers without leading zeros, a known kind, a network use only on a network key and
// under its command's kind, and nothing after them. A carriage return, a tab or trailing text
// makes the line something else, whatever its start looks like.
std::optional<Record> parse_record(std::string_view line) {
  auto fields = split_fields(line);
  if (fields.size() < 3) return std::nullopt;
  auto session = parse_u64(fields[1]);
  auto op = parse_u64(fields[2]);
  if (!session || !op) return std::nullopt;
  Record record{EffectKey{*session, *op}, std::nullopt, std::nullopt, std::nullopt};
  std::string written;
  if (fields[0] == "PENDING" && (fields.size() == 4 || fields.size() == 6)) {
    record.pending_kind = kind_named(fields[3]);
    if (!record.pending_kind) return std::nullopt;
    if (fields.size() == 6) {
      record.use = net_use_at(fields, 4, record.key, record.pending_kind);
      if (!record.use) return std::nullopt;
    }
    written = pending_line(record.key, *record.pending_kind, record.use ? &*record.use : nullptr);
  } else if (fields[0] == "DONE" && fields.size() >= 3 && fields.size() <= 6 && fields.size() != 4) {
    if (fields.size() >= 5) {
      record.use = net_use_at(fields, 3, record.key, std::nullopt);
      if (!record.use) return std::nullopt;
    }
    if (fields.size() == 6) {
      record.produced = parse_u64(fields[5]);
      if (!record.produced) return std::nullopt;
    }
    written = done_line(record.key, record.use ? &*record.use : nullptr, record.produced);
  } else {
    return std::nullopt;
  }
  if (line != written) return std::nullopt;
  return record;
}

// Notes what the last record of a key said about it: its use when it named one (which gives the
// kind too, so none is kept beside it), else its kind alone.
void note_kind(std::unordered_map<EffectKey, EffectKind, EffectKeyHash>& kinds,
               std::unordered_map<EffectKey, NetOpUse, EffectKeyHash>& uses, EffectKey key, EffectKind kind,
               const std::optional<NetOpUse>& use) {
  if (use) {
    uses[key] = *use;
    kinds.erase(key);
  } else {
    kinds[key] = kind;
    uses.erase(key);
  }
}

// The journal's own errors name its file.
base::Error journal_error(const std::filesystem::path& path, const base::Error& cause) {
  if (cause.message.starts_with(path.string() + ": ")) return cause;
  return base::Error{cause.kind, path.string() + ": " + cause.message};
}

// Reads the whole file; nullopt when it does not exist. Anything but a regular file, or one
// beyond JOURNAL_READ_LIMIT, is refused rather than read.
base::Result<std::optional<std::string>> read_journal_file(const std::filesystem::path& path) {
  // Never through a link: the journal would be created or appended to wherever it points.
  if (auto probe = platform::open_regular_file(path, true); !probe.ok()) {
    if (probe.error().kind == base::ErrorKind::NotFound) return std::optional<std::string>();
    return journal_error(path, probe.error());
  }
  auto text = platform::read_file(path, JOURNAL_READ_LIMIT);
  if (!text.ok()) {
    if (text.error().kind == base::ErrorKind::NotFound) return std::optional<std::string>();
    return journal_error(path, text.error());
  }
  return std::optional<std::string>(std::move(text).value());
}

// Cuts the file back to `size` bytes and forces that to the device, undoing a failed append.
base::Status cut_back(int fd, std::uint64_t size) {
  if (auto cut = platform::truncate_file(fd, size); !cut.ok())
    return base::Error{cut.error().kind, "cut the journal back: " + cut.error().message};
  return platform::sync_data(fd);
}

}  // namespace

base::Result<JournalState> parse_journal(std::string_view text) {
  // Only lines ended by their line feed count; what follows the last one is a torn record,
  // whatever its bytes (a crash can cut a character in two), so it is set apart before the
  // check that the records are text.
  const std::size_t last_feed = text.rfind('\n');
  text = text.substr(0, last_feed == std::string_view::npos ? 0 : last_feed + 1);
  if (auto bad = base::first_invalid_utf8(text))
    return base::invalid_data("not valid UTF-8 at byte offset " + std::to_string(*bad));
  JournalState state;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
    auto record = parse_record(text.substr(start, end - start));
    start = end + 1;
    if (!record) continue;
    if (record->use) state.net_ids.note(*record->use, record->produced);
    if (record->pending_kind) {
      if (state.applied.contains(record->key)) continue;
      state.pending.insert(record->key);
      note_kind(state.kinds, state.uses, record->key, *record->pending_kind, record->use);
    } else {
      state.pending.erase(record->key);
      state.applied.insert(record->key);
      if (record->use)
        note_kind(state.kinds, state.uses, record->key, kind_of(record->use->command), record->use);
    }
  }
  return state;
}

EffectJournal::EffectJournal(std::filesystem::path path, JournalState state, platform::Fd append_fd,
                             std::uint64_t size)
    : path_(std::move(path)),
      applied_(std::move(state.applied)),
      pending_(std::move(state.pending)),
      kinds_(std::move(state.kinds)),
      uses_(std::move(state.uses)),
      net_ids_at_open_(std::move(state.net_ids)),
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
  if (applied_.contains(key)) return EffectOutcome::AlreadyApplied;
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
  pending_.insert(key);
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
  pending_.erase(key);
  applied_.insert(key);
  if (durable) note_kind(kinds_, uses_, key, kind, use ? std::optional<NetOpUse>(*use) : std::nullopt);
  stop_running();
  if (!done.ok()) return std::move(done).error();
  return EffectOutcome::AppliedNow;
}

bool EffectJournal::is_applied(EffectKey key) const {
  base::MutexLock lock(mutex_);
  return applied_.contains(key);
}

std::optional<EffectKind> EffectJournal::applied_kind(EffectKey key) const {
  base::MutexLock lock(mutex_);
  if (!applied_.contains(key)) return std::nullopt;
  if (auto use = uses_.find(key); use != uses_.end()) return kind_of(use->second.command);
  auto it = kinds_.find(key);
  if (it == kinds_.end()) return std::nullopt;
  return it->second;
}

std::optional<NetOpUse> EffectJournal::applied_use(EffectKey key) const {
  base::MutexLock lock(mutex_);
  if (!applied_.contains(key)) return std::nullopt;
  auto it = uses_.find(key);
  if (it == uses_.end()) return std::nullopt;
  return it->second;
}

base::Result<std::shared_ptr<EffectJournal>> open_effect_journal(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return base::errno_error(ec.value(), "create " + parent.string());
  }

  // Read once before the file is opened for appending, so that what is not a regular file is
  // refused without being created or opened for writing.
  ORV_TRY_ASSIGN(auto before, read_journal_file(path));
  const bool created = !before.has_value();
  auto opened = platform::open_for_append(path, platform::PUBLIC_FILE_MODE, true);
  if (!opened.ok()) return journal_error(path, opened.error());
  platform::Fd file = std::move(opened).value();
  // One broker per journal, for as long as it is open: two writers would each run what the
  // other recorded, and the file's promise of once would hold for neither.
  auto locked = platform::try_lock_open_file(file.get());
  if (!locked.ok()) return journal_error(path, locked.error());
  if (!*locked) return base::other_error("effects journal " + path.string() + " is in use by another broker");
  // Now that nobody else can append, the file as it is.
  ORV_TRY_ASSIGN(auto existing, read_journal_file(path));
  JournalState state;
  std::uint64_t complete = 0;  // the bytes up to and including the last line feed
  if (existing) {
    auto parsed = parse_journal(*existing);
    if (!parsed.ok()) return base::Error{parsed.error().kind, path.string() + ": " + parsed.error().message};
    state = std::move(parsed).value();
    const std::size_t last_feed = existing->rfind('\n');
    complete = last_feed == std::string::npos ? 0 : last_feed + 1;
  }

  if (created) (void)platform::sync_dir(parent);

  // A last line without its line feed was cut short while being written (a crash, a full
  // disk): it is no record, and completing it with a line feed would make a fragment such as
  // "DONE 0 111" of "DONE 0 1113" read as one. Drop it, so the next record starts clean.
  if (existing && complete < existing->size()) {
    ORV_TRY(cut_back(file.get(), complete));
    base::diag_line("JOURNAL_TORN_LINE_DROPPED: ", "effects journal " + path.string() + ": dropped " +
                                                       std::to_string(existing->size() - complete) +
                                                       " bytes of a last line that had no line feed");
  }

  return std::make_shared<EffectJournal>(path, std::move(state), std::move(file), complete);
}

}  // namespace orv::broker
