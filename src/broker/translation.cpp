#include "broker/translation.hpp"

#include <algorithm>
#include <future>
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

// How often a wait for the child's keys looks at the stop: a child that left a process behind
// may keep its output open after it was killed.
constexpr std::chrono::milliseconds STOP_LOOK{50};

// Everything one injection plays into: the queue, where to stop, and when.
struct Play {
  InputQueue& queue;
  InjectStop& stop;
  Clock::time_point deadline;
};

// Plays one key command; false ends the injection as committed. A key waits for room in the
// queue until the deadline: the terminal gets every key the child types in time.
bool play(const KeyCmd& cmd, const Play& at) {
  if (const auto* key = std::get_if<KeyCmd::Key>(&cmd.value)) {
    if (auto bytes = key_bytes(key->key))
      (void)send_input_until(at.queue, std::move(*bytes), at.deadline, at.stop.flag());
    return true;
  }
  if (const auto* text = std::get_if<KeyCmd::Text>(&cmd.value)) {
    (void)send_input_until(at.queue, base::Bytes(text->text.begin(), text->text.end()), at.deadline,
                           at.stop.flag());
    return true;
  }
  if (const auto* delay = std::get_if<KeyCmd::Delay>(&cmd.value)) {
    auto left = at.deadline - Clock::now();
    if (left <= Clock::duration::zero()) return true;
    auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    if (delay->delay_ms < static_cast<std::uint64_t>(left_ms)) {
      (void)at.stop.sleep_until(Clock::now() +
                                std::chrono::milliseconds(static_cast<std::int64_t>(delay->delay_ms)));
    } else {
      (void)at.stop.sleep_until(at.deadline);
    }
    return true;
  }
  return false;  // commit, whatever its value
}

// The next key command by `deadline`, looking at the stop meanwhile.
base::ReceiveStatus next_key(base::QueueReceiver<KeyCmd>& keys, const InjectStop& stop,
                             Clock::time_point deadline, KeyCmd& cmd) {
  for (;;) {
    if (stop.requested()) return base::ReceiveStatus::TimedOut;
    const auto until = std::min(deadline, Clock::now() + STOP_LOOK);
    const auto got = keys.receive_until(until, cmd);
    if (got != base::ReceiveStatus::TimedOut || until >= deadline) return got;
  }
}

// Takes the texts still waiting, when the session ends; says how many in one line.
void drop_waiting_texts(base::QueueReceiver<std::string>& texts, ByteRoom& room, std::uint64_t dropped) {
  texts.close();
  std::string waiting;
  while (texts.try_receive(waiting) == base::ReceiveStatus::Item) {
    room.give(waiting.size());
    ++dropped;
  }
  if (dropped > 0)
    base::diag_line("TRANSLATION_TEXTS_DROPPED: ",
                    std::to_string(dropped) + " texts for the translation child dropped: the session ended");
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

void HeldVerdict::settle(base::OfferResult result) {
  {
    base::MutexLock lock(mutex_);
    if (result_) return;
    result_ = result;
  }
  settled_.notify_all();
}

base::OfferResult HeldVerdict::wait() {
  base::MutexLock lock(mutex_);
  while (!result_) settled_.wait(lock.native());
  return *result_;
}

namespace {

void settle_all(std::vector<std::shared_ptr<HeldVerdict>>& owed, base::OfferResult result) {
  for (auto& verdict : owed) verdict->settle(result);
  owed.clear();
}

}  // namespace

void CaptureBuffer::open() {
  window_open = true;
  bytes.clear();
  settle_all(owed, base::OfferResult::Full);
}

CaptureResult CaptureBuffer::append(base::ByteView data, std::shared_ptr<HeldVerdict> verdict) {
  if (!window_open) return CaptureResult::NotOpen;
  if (data.size() > limit || bytes.size() > limit - data.size()) return CaptureResult::Full;
  bytes.insert(bytes.end(), data.begin(), data.end());
  if (verdict) owed.push_back(std::move(verdict));
  return CaptureResult::Held;
}

std::optional<CaptureBatch> CaptureBuffer::take(bool close) {
  if (close) window_open = false;
  if (bytes.empty() && owed.empty()) {
    window_open = false;
    return std::nullopt;
  }
  return CaptureBatch{std::exchange(bytes, {}), std::exchange(owed, {})};
}

CaptureCell::CaptureCell(std::size_t limit) { buffer_.limit = limit; }

CaptureCell::~CaptureCell() {
  base::MutexLock lock(mutex_);
  settle_all(buffer_.owed, base::OfferResult::Closed);
}

void CaptureCell::open() {
  base::MutexLock lock(mutex_);
  buffer_.open();
}

CaptureResult CaptureCell::append(base::ByteView data, std::shared_ptr<HeldVerdict> verdict) {
  base::MutexLock lock(mutex_);
  return buffer_.append(data, std::move(verdict));
}

std::optional<CaptureBatch> CaptureCell::take(bool close) {
  base::MutexLock lock(mutex_);
  return buffer_.take(close);
}

bool CaptureCell::window_open() const {
  base::MutexLock lock(mutex_);
  return buffer_.window_open;
}

base::Bytes CaptureCell::held() const {
  base::MutexLock lock(mutex_);
  return buffer_.bytes;
}

void InjectStop::request() {
  {
    base::MutexLock lock(mutex_);
    flag_.store(true);
  }
  asked_.notify_all();
}

bool InjectStop::sleep_until(Clock::time_point until) {
  base::MutexLock lock(mutex_);
  while (!flag_.load())
    if (asked_.wait_until(lock.native(), until) == std::cv_status::timeout) return !requested();
  return false;
}

void close_capture_window(CaptureCell& capture, InputQueue& queue, Clock::time_point deadline,
                          const std::atomic<bool>& stop) {
  bool refusing = false;
  for (;;) {
    std::optional<CaptureBatch> held = capture.take(refusing);
    if (!held) return;
    const base::OfferResult result =
        refusing ? base::OfferResult::Full : send_input_until(queue, std::move(held->bytes), deadline, stop);
    settle_all(held->owed, result);
    if (result == base::OfferResult::Full) refusing = true;
  }
}

void translation_fault(std::atomic<bool>& faulted, TranslationBinary& child, std::string_view reason) {
  faulted.store(true, std::memory_order_relaxed);
  base::diag_line("TRANSLATION_FAULT: ",
                  std::string(reason) + " \u2014 terminating binary, reverting to raw inject");
  child.shut_down();
}

void run_input_writer(std::shared_ptr<InputQueue> queue, InjectParts parts) {
  auto& [child, capture, texts, text_room, keys, faulted, stop] = parts;
  auto close_window = [&](Clock::time_point deadline) {
    close_capture_window(*capture, *queue, stop->requested() ? Clock::now() : deadline, stop->flag());
  };
  auto fault = [&](std::string_view reason) {
    // Refuse further texts at once, so "endpoint-input" takes the raw path from here on, and
    // type the texts still waiting as they are rather than dropping them.
    texts.close();
    std::string waiting;
    while (texts.try_receive(waiting) == base::ReceiveStatus::Item) {
      text_room->give(waiting.size());
      enqueue_text(*queue, waiting);
    }
    translation_fault(*faulted, *child, reason);
  };
  auto end = [&](std::uint64_t dropped = 0) {
    drop_waiting_texts(texts, *text_room, dropped);
    child->shut_down();
  };

  for (;;) {
    auto text = texts.receive();
    if (!text) return end();
    text_room->give(text->size());
    if (stop->requested()) return end(1);
    drop_stale_keys(keys);
    capture->open();
    child->key_gate->open.store(true, std::memory_order_release);
    // Set before the stop is looked at, and the owner looks at it after asking for the stop:
    // one of the two sees the other, so an injection the stop meets ends at once.
    stop->injecting.store(true);
    if (stop->requested()) child->kill();
    auto sent = send_to_binary(*child, ToBinary{ToBinary::Event{std::move(*text)}},
                               Clock::now() + inject_commit_deadline());
    if (!sent.ok()) {
      child->key_gate->open.store(false, std::memory_order_release);
      close_window(Clock::now() + inject_commit_deadline());
      stop->injecting.store(false);
      if (stop->requested()) return end();
      fault("stdin write failed");
      return;
    }

    const auto deadline = Clock::now() + inject_commit_deadline();
    const Play at{*queue, *stop, deadline};
    bool committed = false;
    while (Clock::now() < deadline && !stop->requested()) {
      KeyCmd cmd;
      if (next_key(keys, *stop, deadline, cmd) != base::ReceiveStatus::Item) break;
      if (!play(cmd, at)) {
        committed = true;
        break;
      }
    }
    child->key_gate->open.store(false, std::memory_order_release);
    // Held input waits for room as long as an injection may take.
    close_window(Clock::now() + inject_commit_deadline());
    stop->injecting.store(false);
    if (stop->requested()) return end();
    if (!committed) {
      fault("no {commit} within INJECT_COMMIT_DEADLINE");
      return;
    }
  }
}

namespace {

HeldInput deliver(const Translator* translator, InputQueue& queue, base::Bytes bytes, bool owed) {
  if (translator && translator->capture) {
    auto verdict = owed ? std::make_shared<HeldVerdict>() : nullptr;
    switch (translator->capture->append(bytes, verdict)) {
      case CaptureResult::Held:
        return HeldInput{base::OfferResult::Accepted, std::move(verdict)};
      case CaptureResult::Full:
        return HeldInput{base::OfferResult::Full, nullptr};
      case CaptureResult::NotOpen:
        break;
    }
  }
  return HeldInput{offer_input(queue, std::move(bytes)), nullptr};
}

}  // namespace

base::OfferResult deliver_brain_input(const Translator* translator, InputQueue& queue, base::Bytes bytes) {
  return deliver(translator, queue, std::move(bytes), false).now;
}

HeldInput deliver_owed_brain_input(const Translator* translator, InputQueue& queue, base::Bytes bytes) {
  return deliver(translator, queue, std::move(bytes), true);
}

base::OfferResult offer_text(Translator& translator, std::string text) {
  const std::size_t size = text.size();
  if (!translator.text_room->try_take(size)) {
    return translator.text_sender.is_closed() ? base::OfferResult::Closed : base::OfferResult::Full;
  }
  const base::OfferResult offered = translator.text_sender.offer(std::move(text));
  if (offered != base::OfferResult::Accepted) translator.text_room->give_unused(size);
  return offered;
}

std::shared_ptr<Translator> start_translation(const std::string& endpoint, std::shared_ptr<InputQueue> queue,
                                              const std::string& program) {
  auto [key_tx, key_rx] = base::make_bounded_queue<KeyCmd>(TRANSLATION_KEY_QUEUE_DEPTH);
  auto [text_tx, text_rx] = base::make_bounded_queue<std::string>(base::UNBOUNDED);
  const std::size_t limit = queue->room->limit();
  auto translator = std::make_shared<Translator>();
  translator->text_sender = std::move(text_tx);
  translator->text_room = std::make_shared<ByteRoom>(limit);
  translator->capture = std::make_shared<CaptureCell>(limit);
  translator->faulted = std::make_shared<std::atomic<bool>>(false);
  translator->stop = std::make_shared<InjectStop>();
  InjectParts parts{nullptr,           translator->capture, std::move(text_rx), translator->text_room,
                    std::move(key_rx), translator->faulted, translator->stop};
  // The child is started by the inject thread itself: a child ends with the thread that
  // started it (platform/child.hpp), and this thread lives exactly as long as the child is
  // wanted, while the connection thread that asked for the session may end any time.
  std::promise<base::Result<std::shared_ptr<TranslationBinary>>> started;
  auto spawned = started.get_future();
  auto room = queue->room;
  translator->inject = base::OwnedThread(
      [queue = std::move(queue), parts = std::move(parts), keys = std::move(key_tx),
       started = std::move(started), program, endpoint]() mutable {
        auto child = spawn_translation_binary(program, std::move(keys));
        if (!child.ok()) return started.set_value(std::move(child).error());
        parts.child = *child;
        (void)send_to_binary(**child, ToBinary{ToBinary::Init{endpoint, store::machine_label().value_or("")}},
                             Clock::now() + inject_commit_deadline());
        started.set_value(std::move(*child));
        run_input_writer(std::move(queue), std::move(parts));
      },
      // Every wait of the thread ends: texts, room in the queue, delays; an injection under way
      // ends at once with its child.
      [t = translator.get(), room = std::move(room)] {
        t->stop->request();
        t->text_sender.close();
        room->wake();
        if (t->child && t->stop->injecting.load()) t->child->kill();
      });
  auto child = spawned.get();
  if (!child.ok()) {
    base::diag_line("TRANSLATION_SPAWN_FAILED:",
                    program + ": " + child.error().message + " \u2014 degrading to raw inject");
    return nullptr;
  }
  translator->child = std::move(*child);
  return translator;
}

}  // namespace orv::broker
