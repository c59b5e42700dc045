#include "broker/translation/inject_thread.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "base/diag.hpp"
#include "broker/translation/reader.hpp"

namespace orv::broker::translation {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait for the child's keys, or one of its delays, looks at the stop: a child that
// left a process behind may keep its output open after it was killed.
constexpr std::chrono::milliseconds STOP_LOOK{50};

void drop_stale_keys(base::QueueReceiver<KeyCmd>& keys) {
  KeyCmd stale;
  while (keys.try_receive(stale) == base::ReceiveStatus::Item) {
  }
}

// One injection as it is played: the child's deadline (pushed back by the time the terminal
// makes it wait), and whether the terminal has stalled, after which its keys are left out.
struct Injection {
  InputQueue& queue;
  const std::stop_token& stop;
  std::chrono::milliseconds terminal_stall;
  Clock::time_point deadline;
  bool stalled = false;
  std::uint64_t left_out = 0;
};

// Types `bytes`, in pieces the queue's bound can hold, waiting for room while the terminal
// takes input; the wait does not count against the child.
void type(Injection& at, base::ByteView bytes) {
  const std::size_t piece = std::max<std::size_t>(1, at.queue.room->limit());
  do {
    if (at.stalled) {
      ++at.left_out;
      return;
    }
    const std::size_t n = std::min(piece, bytes.size());
    Clock::duration waited{};
    const base::OfferResult sent = send_input_while_taken(
        at.queue, base::Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)),
        at.terminal_stall, at.stop, &waited);
    at.deadline += waited;
    if (sent != base::OfferResult::Accepted && !at.stop.stop_requested()) {
      at.stalled = true;
      ++at.left_out;
      return;
    }
    bytes = bytes.subspan(n);
  } while (!bytes.empty());
}

// Sleeps until `until` or the stop.
void sleep_until(const std::stop_token& stop, Clock::time_point until) {
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, STOP_LOOK));
  }
}

// Plays one key command; false ends the injection as committed.
bool play(const KeyCmd& cmd, Injection& at) {
  if (const auto* key = std::get_if<KeyCmd::Key>(&cmd.value)) {
    if (auto bytes = key_bytes(key->key)) type(at, *bytes);
    return true;
  }
  if (const auto* text = std::get_if<KeyCmd::Text>(&cmd.value)) {
    type(at, base::as_bytes(text->text));
    return true;
  }
  if (const auto* delay = std::get_if<KeyCmd::Delay>(&cmd.value)) {
    // The child's own pause: its time, cut at its deadline.
    const auto asked = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
        delay->delay_ms, static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()))));
    const auto now = Clock::now();
    sleep_until(at.stop, at.deadline - now <= asked ? at.deadline : now + asked);
    return true;
  }
  return false;  // commit, whatever its value
}

// The next key command by `deadline`, looking at the stop meanwhile.
base::ReceiveStatus next_key(base::QueueReceiver<KeyCmd>& keys, const std::stop_token& stop,
                             Clock::time_point deadline, KeyCmd& cmd) {
  for (;;) {
    if (stop.stop_requested()) return base::ReceiveStatus::TimedOut;
    const auto until = std::min(deadline, Clock::now() + STOP_LOOK);
    const auto got = keys.receive_until(until, cmd);
    if (got != base::ReceiveStatus::TimedOut || until >= deadline) return got;
  }
}

// Plays the child's keys until its commit; true when it committed within its time.
bool play_until_commit(base::QueueReceiver<KeyCmd>& keys, Injection& at) {
  while (Clock::now() < at.deadline && !at.stop.stop_requested()) {
    KeyCmd cmd;
    if (next_key(keys, at.stop, at.deadline, cmd) != base::ReceiveStatus::Item) return false;
    if (!play(cmd, at)) return true;
  }
  return false;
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

// After the child's fault: the texts still waiting are typed as they are, each waiting for
// room while the terminal takes input; those that cannot be are counted in one line.
void type_waiting_texts_raw(InjectParts& parts, InputQueue& queue, const std::stop_token& stop) {
  std::string waiting;
  std::uint64_t dropped = 0;
  while (parts.texts.try_receive(waiting) == base::ReceiveStatus::Item) {
    parts.text_room->give(waiting.size());
    if (dropped == 0 && send_input_while_taken(queue, base::Bytes(waiting.begin(), waiting.end()),
                                               parts.terminal_stall, stop) == base::OfferResult::Accepted)
      continue;
    ++dropped;
  }
  if (dropped > 0)
    base::diag_line("TRANSLATION_TEXTS_DROPPED: ",
                    std::to_string(dropped) + " texts for the translation child dropped after its fault: " +
                        (stop.stop_requested() ? std::string("the session ended")
                                               : "the terminal took no input for " +
                                                     std::to_string(parts.terminal_stall.count()) + " ms"));
}

}  // namespace

void translation_fault(std::atomic<bool>& faulted, TranslationBinary& child, std::string_view reason) {
  // The line before the flag: whoever sees the fault finds its line already written.
  base::diag_line("TRANSLATION_FAULT: ",
                  std::string(reason) + " \u2014 terminating binary, reverting to raw inject");
  faulted.store(true, std::memory_order_release);
  child.shut_down();
}

void run_inject_thread(std::shared_ptr<InputQueue> queue, InjectParts parts, std::stop_token stop) {
  auto& child = parts.child;
  auto& capture = parts.capture;
  std::atomic<bool> injecting{false};
  // The stop ends every wait: for the next text, for room in the queue (a delay and a wait for
  // keys look at the token), and an injection under way ends at once with its child. Set
  // before the stop is looked at, and the callback looks at it after the stop was requested:
  // one of the two sees the other.
  std::stop_callback wake(stop, [&] {
    parts.texts_closer.close();
    queue->room->wake();
    if (injecting.load()) child->kill();
  });
  DiagRate rate("TRANSLATION_INJECT_SUPPRESSED: ", "injections");
  auto close_window = [&] {
    close_capture_window(*capture, *queue, Clock::now() + inject_commit_deadline(), stop);
  };
  auto end = [&](std::uint64_t dropped = 0) {
    drop_waiting_texts(parts.texts, *parts.text_room, dropped);
    child->shut_down();
  };
  auto fault = [&](std::string_view reason) {
    // Refuse further texts at once, so "endpoint-input" takes the raw path from here on, and
    // type the texts still waiting as they are rather than dropping them.
    parts.texts_closer.close();
    translation_fault(*parts.faulted, *child, reason);
    type_waiting_texts_raw(parts, *queue, stop);
  };

  for (;;) {
    auto text = parts.texts.receive();
    if (!text) return end();
    parts.text_room->give(text->size());
    if (stop.stop_requested()) return end(1);
    drop_stale_keys(parts.keys);
    capture->open();
    child->key_gate->open.store(true, std::memory_order_release);
    injecting.store(true);
    if (stop.stop_requested()) child->kill();
    auto sent = send_to_binary(*child, ToBinary{ToBinary::Event{std::move(*text)}},
                               Clock::now() + inject_commit_deadline());
    if (!sent.ok()) {
      child->key_gate->open.store(false, std::memory_order_release);
      close_window();
      injecting.store(false);
      if (stop.stop_requested()) return end();
      return fault("stdin write failed");
    }

    Injection at{*queue, stop, parts.terminal_stall, Clock::now() + inject_commit_deadline()};
    const bool committed = play_until_commit(parts.keys, at);
    child->key_gate->open.store(false, std::memory_order_release);
    // Held input waits for room as long as the child may take to commit.
    close_window();
    injecting.store(false);
    if (stop.stop_requested()) return end();
    if (!committed) return fault("no {commit} within INJECT_COMMIT_DEADLINE");
    if (at.left_out > 0)
      rate.write("TRANSLATION_INJECT_STALLED: ",
                 std::to_string(at.left_out) +
                     " key commands of an injection left out: the terminal took no input for " +
                     std::to_string(parts.terminal_stall.count()) + " ms");
  }
}

}  // namespace orv::broker::translation
