#pragma once
// A session's handle on its translation child: a companion program that is told what the broker
// wants to type ("endpoint-input" text) and answers with key commands, which the session's
// inject thread (inject_thread.hpp) turns into bytes for the terminal. While an injection runs,
// the brains' own input is held in the capture window (capture_window.hpp). A child that does not
// commit an injection in its time, or whose input breaks, is shut down for good and the session
// falls back to raw input.
//
// Broker usage ("spawn" handler, after the input queue exists):
//   std::shared_ptr<Translator> t = start_translation(endpoint, input_queue, program);  // may be null
//   offer_text(*t, text);                                         // "endpoint-input"
//   HeldInput d = deliver_owed_brain_input(t.get(), *input_queue, bytes);   // "input" with an op id
//   base::OfferResult answer = await_held(d, t ? t->capture.get() : nullptr);

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "base/bytes.hpp"
#include "base/owned_thread.hpp"
#include "base/queue.hpp"
#include "broker/input.hpp"
#include "broker/translation/capture_window.hpp"
#include "broker/translation/child.hpp"

namespace orv::broker::translation {

// Dropping it ends the inject thread at once: the injection under way ends (its child is
// killed), input still held is refused as gone with the session, the texts still waiting are
// dropped, counted in one line, and the child is shut down; then the thread is joined.
struct Translator {
  // Texts to inject: at most `text_room` bytes of them, and as many texts as the input queue
  // holds chunks.
  base::QueueSender<std::string> text_sender;
  std::shared_ptr<ByteRoom> text_room;
  std::shared_ptr<CaptureCell> capture;
  std::shared_ptr<TranslationBinary> child;
  std::shared_ptr<std::atomic<bool>> faulted;
  base::OwnedThread inject;  // last: started once the rest exists, joined first
};

// Starts the child, sends it the "init" line and starts the inject thread. A child that cannot
// be started is reported on standard error and gives none: the session then takes raw input.
// The capture window and the text queue hold at most as many bytes, and as many inputs or
// texts, as the input queue.
std::shared_ptr<Translator> start_translation(const std::string& endpoint, std::shared_ptr<InputQueue> queue,
                                              const std::string& program);

enum class TextOffer {
  Accepted,
  TooManyBytes,  // the texts waiting would hold more bytes than their bound
  TooMany,       // as many texts wait as the bound allows
  TooLarge,      // larger than the bound itself: it can never be queued
  Closed,        // the inject thread has gone
};

// Queues a text for injection without waiting.
TextOffer offer_text(Translator& translator, std::string text);

// True while the translator has not faulted.
bool healthy(const Translator* translator);

// Brain input for a session: held in the capture window while an injection is open (Full past
// its bound), else offered to the queue. Held bytes count as accepted.
base::OfferResult deliver_brain_input(const Translator* translator, InputQueue& queue, base::Bytes bytes);
// The same for input whose answer matters (an "input" with an op id): held bytes are owed an
// answer, given when the window closes and waited for with await_held until the commit
// deadline from now.
HeldInput deliver_owed_brain_input(const Translator* translator, InputQueue& queue, base::Bytes bytes);

}  // namespace orv::broker::translation
