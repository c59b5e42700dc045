#include "broker/translation/child.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "base/decimal.hpp"
#include "base/diag.hpp"
#include "platform/env.hpp"
#include "platform/fd_io.hpp"
#include "platform/fd_wait.hpp"
#include "platform/local_socket.hpp"

namespace orv::broker::translation {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds poll_timeout(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return std::chrono::milliseconds(0);
  return std::min(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(60'000));
}

// Writes all of `data` to a non-blocking descriptor by `deadline`.
base::Status write_all_until(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ORV_TRY_ASSIGN(auto n, platform::write_now(fd, base::as_bytes(data)));
    if (n && *n > 0) {
      data.remove_prefix(*n);
      continue;
    }
    if (n) return base::make_error(base::ErrorKind::WriteZero, "failed to write whole buffer");
    if (Clock::now() >= deadline) {
      return base::make_error(base::ErrorKind::TimedOut, "translation child is not reading its input");
    }
    auto waited = platform::wait_for(fd, platform::Readiness::Writable, poll_timeout(deadline));
    if (!waited.ok()) return base::Error{waited.error().kind, "poll: " + waited.error().message};
  }
  return base::ok();
}

}  // namespace

std::chrono::milliseconds inject_commit_deadline() {
  auto text = platform::env_text("ORV_INJECT_COMMIT_DEADLINE_MS");
  if (!text) return DEFAULT_INJECT_COMMIT_DEADLINE;
  auto ms = base::parse_u64_decimal(*text);
  if (!ms) return DEFAULT_INJECT_COMMIT_DEADLINE;
  // Far beyond any wait that matters, and safe to add to a clock reading.
  constexpr std::uint64_t CAP = 10ull * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*ms, CAP)));
}

TranslationBinary::TranslationBinary(platform::Process process, platform::Fd stdin_fd)
    : pid(process.pid()),
      key_gate(std::make_shared<KeyGate>()),
      killer_(process),
      child_(std::move(process)),
      stdin_pipe_(std::move(stdin_fd)) {
  auto [sender, receiver] = base::make_bounded_queue<std::string>(TRANSLATION_NOTICE_QUEUE_DEPTH);
  notices_ = std::move(sender);
  // A member of the child it writes to, so it is joined before the fields it uses go.
  notice_writer = base::OwnedThread(
      [this, lines = std::move(receiver)]() mutable {
        while (auto line = lines.receive()) (void)write_line(*line, Clock::now() + inject_commit_deadline());
      },
      [this] { notices_.close(); });
}

TranslationBinary::~TranslationBinary() { shut_down(); }

base::Result<std::shared_ptr<TranslationBinary>> spawn_translation_binary(const std::string& program,
                                                                          base::QueueSender<KeyCmd> keys) {
  // A child that has gone away must show as a failed write, not end the broker.
  platform::ignore_sigpipe();
  ORV_TRY_ASSIGN(auto piped, platform::spawn_piped_child(program));
  if (auto set = platform::set_non_blocking(piped.stdin_pipe.get()); !set.ok()) {
    auto error = base::Error{set.error().kind, "fcntl: " + set.error().message};
    piped.process.kill();
    (void)piped.process.wait();
    return error;
  }
  auto child = std::make_shared<TranslationBinary>(std::move(piped.process), std::move(piped.stdin_pipe));
  auto wake = std::make_shared<platform::Fd>(platform::make_wake_event());
  child->output_reader = base::OwnedThread(
      [out = std::move(piped.stdout_pipe), keys = std::move(keys), wake,
       gate = child->key_gate](std::stop_token stop) mutable {
        translation_reader_loop(std::move(out), std::move(keys), stop, wake.get(), gate.get());
      },
      [wake] { platform::raise_wake_event(*wake); });
  return child;
}

base::Status send_to_binary(TranslationBinary& child, const ToBinary& message, Clock::time_point deadline) {
  auto json = encode_to_binary(message);
  if (!json.ok()) return base::invalid_data(json.error().message);
  std::string line = std::move(*json);
  line.push_back('\n');
  return child.write_line(line, deadline);
}

base::Status TranslationBinary::write_line(std::string_view line, Clock::time_point deadline) {
  if (!stdin_mutex_.try_lock_until(deadline)) {
    return base::make_error(base::ErrorKind::TimedOut, "translation child's input is held by a stuck write");
  }
  base::TimedMutexLock lock(stdin_mutex_, base::ADOPT_LOCK);
  if (!stdin_pipe_.valid()) {
    if (stdin_broken_) return base::make_error(base::ErrorKind::Other, "translation child's input is broken");
    return base::ok();
  }
  auto written = write_all_until(stdin_pipe_.get(), line, deadline);
  if (!written.ok()) {
    stdin_pipe_.reset();
    stdin_broken_ = true;
  }
  return written;
}

void TranslationBinary::notify_input() {
  static const std::string NOTICE = *encode_to_binary(ToBinary{ToBinary::Input{}}) + "\n";
  if (notices_.offer(NOTICE) != base::OfferResult::Full) return;
  notices_dropped_.fetch_add(1, std::memory_order_relaxed);
  // Said once: a child that cannot keep up usually goes on not keeping up.
  if (!notices_reported_.exchange(true, std::memory_order_relaxed))
    base::diag_line(
        "TRANSLATION_BIN_NOTICES_DROPPED: ",
        "the translation child is not reading its input; \"input\" notices are dropped until it does");
}

void TranslationBinary::shut_down() {
  {
    if (!stdin_mutex_.try_lock_for(TRANSLATION_EXIT_GRACE)) {
      // A writer is blocked on a child that does not read; killing the child frees it.
      {
        base::MutexLock child_lock(child_mutex_);
        if (child_) child_->kill();
      }
      stdin_mutex_.lock();
    }
    base::TimedMutexLock lock(stdin_mutex_, base::ADOPT_LOCK);
    stdin_pipe_.reset();
  }
  base::MutexLock lock(child_mutex_);
  if (!child_) return;
  // Whether or not the child ends on its own within the grace, what it started in its group
  // ends with it: the group is signalled before the child is reaped, while its id still
  // names that group (a signal to a child that has already ended changes nothing else).
  (void)child_->ended_within(TRANSLATION_EXIT_GRACE);
  child_->kill();
  (void)child_->wait();
  child_.reset();
}

bool TranslationBinary::reaped() const {
  base::MutexLock lock(child_mutex_);
  return !child_.has_value();
}

std::optional<platform::Process> TranslationBinary::process() const {
  base::MutexLock lock(child_mutex_);
  return child_;
}

}  // namespace orv::broker::translation
