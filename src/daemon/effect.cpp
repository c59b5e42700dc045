#include "daemon/effect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <thread>
#include <vector>

namespace orv::daemon {

namespace {

// Owns one descriptor for the few lines that open and read the file.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += extra + 1;
  }
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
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

std::optional<EffectKey> parse_key(const std::vector<std::string_view>& fields) {
  if (fields.size() < 3) return std::nullopt;
  auto session = parse_u64(fields[1]);
  auto op = parse_u64(fields[2]);
  if (!session || !op) return std::nullopt;
  return EffectKey{*session, *op};
}

base::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::errno_error(errno);
    }
    if (n == 0) return base::make_error(base::ErrorKind::write_zero, "failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::ok();
}

base::Status sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return base::errno_error(errno);
  }
  return base::ok();
}

// Reads the whole file; nullopt when it does not exist.
base::Result<std::optional<std::string>> read_journal_file(const std::filesystem::path& path) {
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::errno_error(errno);
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::errno_error(errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

void sync_directory(const std::filesystem::path& dir) {
  FdCloser d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
}

std::string pending_line(EffectKey key, EffectKind kind) {
  return "PENDING " + std::to_string(key.session) + " " + std::to_string(key.op) + " " +
         std::string(as_str(kind));
}

std::string done_line(EffectKey key) {
  return "DONE " + std::to_string(key.session) + " " + std::to_string(key.op);
}

}  // namespace

std::string_view as_str(EffectKind kind) {
  switch (kind) {
    case EffectKind::pty:
      return "pty";
    case EffectKind::spool:
      return "spool";
    case EffectKind::registry:
      return "registry";
    case EffectKind::net_dial:
      return "net-dial";
    case EffectKind::net_send:
      return "net-send";
  }
  return "pty";
}

bool is_durable(EffectKind kind) { return kind != EffectKind::pty; }

base::Result<JournalState> parse_journal(std::string_view text) {
  if (!valid_utf8(text)) return base::invalid_data("stream did not contain valid UTF-8");
  JournalState state;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    auto fields = split_fields(line);
    if (fields.empty()) continue;
    if (fields[0] == "PENDING") {
      auto key = parse_key(fields);
      if (key && !state.applied.contains(*key)) state.pending.insert(*key);
    } else if (fields[0] == "DONE") {
      auto key = parse_key(fields);
      if (key) {
        state.pending.erase(*key);
        state.applied.insert(*key);
      }
    }
  }
  return state;
}

EffectJournal::EffectJournal(std::filesystem::path path, JournalState state, int append_fd)
    : path_(std::move(path)),
      applied_(std::move(state.applied)),
      pending_(std::move(state.pending)),
      fd_(append_fd) {}

EffectJournal::~EffectJournal() {
  if (fd_ >= 0) ::close(fd_);
}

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
    for (int chance = 0; chance < 3 && callers_.load(std::memory_order_relaxed) > queued_waiters_.size(); ++chance) {
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
    std::string batch = std::move(queued_);
    queued_.clear();
    std::vector<LineWaiter*> waiters = std::move(queued_waiters_);
    queued_waiters_.clear();
    lock.unlock();
    base::Status status = write_all(fd_, batch);
    if (status.ok()) status = sync_data(fd_);
    lock.lock();
    flushing_ = false;
    for (LineWaiter* waiter : waiters) waiter->result = status;
    flushed_.notify_all();
  }
  return std::move(*mine.result);
}

base::Result<EffectOutcome> EffectJournal::run_once_impl(EffectKey key, EffectKind kind,
                                                         const std::function<base::Status()>& effect) {
  const bool durable = is_durable(kind);
  std::unique_lock lock(mutex_);
  callers_.fetch_add(1, std::memory_order_relaxed);
  struct Leave {
    std::atomic<std::size_t>& callers;
    ~Leave() { callers.fetch_sub(1, std::memory_order_relaxed); }
  } leave{callers_};
  // Two requests with one key must not both perform the effect: the later one waits for the
  // earlier one's outcome. The key counts as running from here on, while its PENDING line is on
  // its way out with the lock released, until its outcome is known.
  running_done_.wait(lock, [&] { return !running_.contains(key); });
  if (applied_.contains(key)) return EffectOutcome::AlreadyApplied;
  running_.insert(key);
  auto stop_running = [&] {
    running_.erase(key);
    running_done_.notify_all();
  };
  if (durable) {
    base::Status written = append_line(lock, pending_line(key, kind));
    if (!written.ok()) {
      stop_running();
      return std::move(written).error();
    }
  }
  pending_.insert(key);
  lock.unlock();

  base::Status result = [&] {
    try {
      return effect();
    } catch (...) {
      // An effect that throws must not leave later callers of its key waiting for ever.
      std::lock_guard relock(mutex_);
      stop_running();
      throw;
    }
  }();

  lock.lock();
  if (!result.ok()) {
    stop_running();
    return std::move(result).error();
  }
  base::Status done = durable ? append_line(lock, done_line(key)) : base::ok();
  // The effect has happened even when its DONE line could not be written: remember that in
  // memory so a retry in this process does not repeat it. Only a restart can re-run it.
  pending_.erase(key);
  applied_.insert(key);
  stop_running();
  if (!done.ok()) return std::move(done).error();
  return EffectOutcome::AppliedNow;
}

bool EffectJournal::is_applied(EffectKey key) const {
  std::lock_guard lock(mutex_);
  return applied_.contains(key);
}

base::Result<std::shared_ptr<EffectJournal>> open_effect_journal(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return base::errno_error(ec.value(), "create " + parent.string());
  }

  ORV_TRY_ASSIGN(auto existing, read_journal_file(path));
  JournalState state;
  if (existing) {
    ORV_TRY_ASSIGN(state, parse_journal(*existing));
  }

  FdCloser file{::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)};
  if (file.fd < 0) return base::errno_error(errno);
  if (!existing) sync_directory(parent);

  if (existing && !existing->empty() && existing->back() != '\n') {
    ORV_TRY(write_all(file.fd, "\n"));
    ORV_TRY(sync_data(file.fd));
  }

  int fd = file.fd;
  file.fd = -1;
  return std::make_shared<EffectJournal>(path, std::move(state), fd);
}

}  // namespace orv::daemon
