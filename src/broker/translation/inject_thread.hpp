#pragma once
// A session's inject thread: types each "endpoint-input" text through the translation child,
// one injection at a time. For each text it opens the capture window, sends the text to the
// child, plays the key commands the child answers with into the session's input queue until the
// child's commit, then closes the window (capture_window.hpp).
//
// Whose time is whose: the commit deadline is the child's. Time a key spends waiting for room in
// the input queue (the program is not reading) is the terminal's and does not count against it;
// the terminal has a bound of its own, INJECT_TERMINAL_STALL without taking any input, after
// which the injection's remaining keys are left out (with a line) and the child goes on. Only a
// fault of the child (no commit in its time, its input broken) ends it and turns the session to
// raw input; the texts still waiting are then typed as they are.
//
// One stop ends every wait of the thread: its std::stop_token (the translator going).
//
//   base::OwnedThread([queue, parts](std::stop_token stop) mutable {
//     run_inject_thread(queue, std::move(parts), stop);
//   });

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/queue.hpp"
#include "broker/input.hpp"
#include "broker/translation/capture_window.hpp"
#include "broker/translation/child.hpp"
#include "broker/translation/proto.hpp"

namespace orv::broker::translation {

// How long an injection waits for the terminal to take any input at all.
inline constexpr std::chrono::milliseconds INJECT_TERMINAL_STALL{30'000};

// The inject thread's pieces, beside the session's queue: the child, the capture window, the
// texts and their bytes (with a sender of the texts' queue, closed at the stop to end the wait
// for the next text), the child's key commands, the fault flag and the terminal's bound.
struct InjectParts {
  std::shared_ptr<TranslationBinary> child;
  std::shared_ptr<CaptureCell> capture;
  base::QueueReceiver<std::string> texts;
  base::QueueSender<std::string> texts_closer;
  std::shared_ptr<ByteRoom> text_room;
  base::QueueReceiver<KeyCmd> keys;
  std::shared_ptr<std::atomic<bool>> faulted;
  std::chrono::milliseconds terminal_stall = INJECT_TERMINAL_STALL;
};

// The inject thread's body: one injection per text, strictly in turn, until the stop (the
// translator is gone: the child is shut down, the texts still waiting dropped with one line
// that counts them) or the child's first fault.
void run_inject_thread(std::shared_ptr<InputQueue> queue, InjectParts parts, std::stop_token stop);

// The one-way switch to raw input: sets the flag, says so on standard error and shuts the child
// down (up to about TRANSLATION_EXIT_GRACE on this thread).
void translation_fault(std::atomic<bool>& faulted, TranslationBinary& child, std::string_view reason);

}  // namespace orv::broker::translation
