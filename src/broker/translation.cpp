#include "broker/translation.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/decimal.hpp"
#include "base/diag.hpp"
#include "broker/input.hpp"
#include "platform/env.hpp"
#include "platform/fd_io.hpp"
#include "platform/fd_wait.hpp"
#include "platform/local_socket.hpp"
#include "store/roster.hpp"

namespace orv::broker {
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

void drop_stale_keys(base::QueueReceiver<KeyCmd>& keys) {
  KeyCmd stale;
  while (keys.try_receive(stale) == base::ReceiveStatus::Item) {
  }
}

void enqueue_text(InputQueue& queue, std::string_view text) {
  (void)enqueue_input(queue, base::Bytes(text.begin(), text.end()));
}

// Plays one key command; false ends the injection as committed.
bool play(const KeyCmd& cmd, InputQueue& queue, Clock::time_point deadline) {
  if (const auto* key = std::get_if<KeyCmd::Key>(&cmd.value)) {
    if (auto bytes = key_bytes(key->key)) (void)enqueue_input(queue, std::move(*bytes));
    return true;
  }
  if (const auto* text = std::get_if<KeyCmd::Text>(&cmd.value)) {
    enqueue_text(queue, text->text);
    return true;
  }
  if (const auto* delay = std::get_if<KeyCmd::Delay>(&cmd.value)) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return true;
    auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    if (delay->delay_ms < static_cast<std::uint64_t>(left_ms)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(delay->delay_ms)));
    } else {
      std::this_thread::sleep_until(deadline);
    }
    return true;
  }
  return false;  // commit, whatever its value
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

void CaptureBuffer::open() {
  window_open = true;
  bytes.clear();
}

bool CaptureBuffer::append(base::ByteView data) {
  if (!window_open) return false;
  bytes.insert(bytes.end(), data.begin(), data.end());
  return true;
}

std::optional<base::Bytes> CaptureBuffer::take() {
  if (bytes.empty()) {
    window_open = false;
    return std::nullopt;
  }
  return std::exchange(bytes, {});
}

void CaptureCell::open() {
  base::MutexLock lock(mutex_);
  buffer_.open();
}

bool CaptureCell::append(base::ByteView data) {
  base::MutexLock lock(mutex_);
  return buffer_.append(data);
}

std::optional<base::Bytes> CaptureCell::take() {
  base::MutexLock lock(mutex_);
  return buffer_.take();
}

bool CaptureCell::window_open() const {
  base::MutexLock lock(mutex_);
  return buffer_.window_open;
}

base::Bytes CaptureCell::held() const {
  base::MutexLock lock(mutex_);
  return buffer_.bytes;
}

void close_capture_window(CaptureCell& capture, InputQueue& queue) {
  for (;;) {
    std::optional<base::Bytes> held = capture.take();
    if (!held) return;
    (void)enqueue_input(queue, std::move(*held));
  }
}

void translation_fault(std::atomic<bool>& faulted, TranslationBinary& child, std::string_view reason) {
  faulted.store(true, std::memory_order_relaxed);
  base::diag_line("TRANSLATION_FAULT: ",
                  std::string(reason) + " \u2014 terminating binary, reverting to raw inject");
  child.shut_down();
}

void run_input_writer(std::shared_ptr<InputQueue> queue, std::shared_ptr<TranslationBinary> child,
                      std::shared_ptr<CaptureCell> capture, base::QueueReceiver<std::string> texts,
                      base::QueueReceiver<KeyCmd> keys, std::shared_ptr<std::atomic<bool>> faulted) {
  auto fault = [&](std::string_view reason) {
    // Refuse further texts at once, so "endpoint-input" takes the raw path from here on, and
    // type the texts still waiting as they are rather than dropping them.
    texts.close();
    std::string waiting;
    while (texts.try_receive(waiting) == base::ReceiveStatus::Item) enqueue_text(*queue, waiting);
    translation_fault(*faulted, *child, reason);
  };

  for (;;) {
    auto text = texts.receive();
    if (!text) {
      child->shut_down();
      return;
    }
    drop_stale_keys(keys);
    capture->open();
    child->key_gate->open.store(true, std::memory_order_release);
    auto sent = send_to_binary(*child, ToBinary{ToBinary::Event{std::move(*text)}},
                               Clock::now() + inject_commit_deadline());
    if (!sent.ok()) {
      child->key_gate->open.store(false, std::memory_order_release);
      close_capture_window(*capture, *queue);
      fault("stdin write failed");
      return;
    }

    auto deadline = Clock::now() + inject_commit_deadline();
    bool committed = false;
    while (Clock::now() < deadline) {
      KeyCmd cmd;
      if (keys.receive_until(deadline, cmd) != base::ReceiveStatus::Item) break;
      if (!play(cmd, *queue, deadline)) {
        committed = true;
        break;
      }
    }
    child->key_gate->open.store(false, std::memory_order_release);
    close_capture_window(*capture, *queue);
    if (!committed) {
      fault("no {commit} within INJECT_COMMIT_DEADLINE");
      return;
    }
  }
}

base::OfferResult deliver_brain_input(const Translator* translator, InputQueue& queue, base::Bytes bytes) {
  if (translator && translator->capture) {
    if (translator->capture->append(bytes)) return base::OfferResult::Accepted;
  }
  return offer_input(queue, std::move(bytes));
}

std::shared_ptr<Translator> start_translation(const std::string& endpoint, std::shared_ptr<InputQueue> queue,
                                              const std::string& program) {
  auto [key_tx, key_rx] = base::make_bounded_queue<KeyCmd>(TRANSLATION_KEY_QUEUE_DEPTH);
  auto child = spawn_translation_binary(program, std::move(key_tx));
  if (!child.ok()) {
    base::diag_line("TRANSLATION_SPAWN_FAILED:",
                    program + ": " + child.error().message + " \u2014 degrading to raw inject");
    return nullptr;
  }
  std::shared_ptr<TranslationBinary> binary = std::move(*child);
  (void)send_to_binary(*binary, ToBinary{ToBinary::Init{endpoint, store::machine_label().value_or("")}},
                       Clock::now() + inject_commit_deadline());

  auto [text_tx, text_rx] = base::make_bounded_queue<std::string>(base::UNBOUNDED);
  auto translator = std::make_shared<Translator>();
  translator->text_sender = std::move(text_tx);
  translator->capture = std::make_shared<CaptureCell>();
  translator->child = binary;
  translator->faulted = std::make_shared<std::atomic<bool>>(false);
  translator->inject = base::OwnedThread(
      [queue = std::move(queue), binary = std::move(binary), capture = translator->capture,
       texts = std::move(text_rx), keys = std::move(key_rx), faulted = translator->faulted]() mutable {
        run_input_writer(std::move(queue), std::move(binary), std::move(capture), std::move(texts),
                         std::move(keys), std::move(faulted));
      },
      [t = translator.get()] { t->text_sender.close(); });
  return translator;
}

}  // namespace orv::broker
