/*
 * Routes what is typed into a session either to the terminal's input queue or through a
 * translation child, and sets up that child with its thread. Brain input tries the capture window
 * first and goes to the raw queue when no window is open, while texts for translation take byte
 * room and then a place in a bounded queue that the inject thread reads. Startup builds the shared
 * pieces before the thread and then waits for the thread's report on the child, so a caller gets
 * either a complete translator or null, and null is accepted wherever brain input is delivered.
 */
#include "broker/translation/translator.hpp"

#include <future>
#include <utility>

#include "base/diag.hpp"
#include "broker/translation/inject_thread.hpp"
#include "store/roster.hpp"

namespace orv::broker::translation {
namespace {

using Clock = std::chrono::steady_clock;

// A verdict is made only for owed input, and its deadline runs from before the append. It is
// returned only with Held: a full window answers at once, and NotOpen leaves the switch so that
// the same bytes go to the raw queue.
HeldInput deliver(const Translator* translator, InputQueue& queue, base::Bytes bytes, bool owed) {
  if (translator && translator->capture) {
    auto verdict = owed ? std::make_shared<HeldVerdict>(Clock::now() + inject_commit_deadline()) : nullptr;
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

// Null counts as not healthy. The relaxed load is enough because the flag is read by itself, with
// no other data relying on its order.
bool healthy(const Translator* translator) {
  return translator && !translator->faulted->load(std::memory_order_relaxed);
}

base::OfferResult deliver_brain_input(const Translator* translator, InputQueue& queue, base::Bytes bytes) {
  return deliver(translator, queue, std::move(bytes), false).now;
}

HeldInput deliver_owed_brain_input(const Translator* translator, InputQueue& queue, base::Bytes bytes) {
  return deliver(translator, queue, std::move(bytes), true);
}

TextOffer offer_text(Translator& translator, std::string text) {
  // Taken before the text is moved into the queue, since the same number is needed to give the
  // room back.
  const std::size_t size = text.size();
  // Checked before taking room, to tell a text that can never fit from one that may fit later:
  // with a limit of 100 and 60 bytes waiting, a text of 101 is TooLarge and one of 50 is
  // TooManyBytes.
  if (size > translator.text_room->limit()) return TextOffer::TooLarge;
  if (!translator.text_room->try_take(size))
    return translator.text_sender.is_closed() ? TextOffer::Closed : TextOffer::TooManyBytes;
  const base::OfferResult offered = translator.text_sender.offer(std::move(text));
  if (offered == base::OfferResult::Accepted) return TextOffer::Accepted;
  // The text was not queued, so its bytes must be returned or the room would shrink with each
  // refusal.
  translator.text_room->give_unused(size);
  return offered == base::OfferResult::Closed || translator.text_sender.is_closed() ? TextOffer::Closed
                                                                                    : TextOffer::TooMany;
}

std::shared_ptr<Translator> start_translation(const std::string& endpoint, std::shared_ptr<InputQueue> queue,
                                              const std::string& program) {
  const std::size_t depth = static_cast<std::size_t>(input_queue_depth());
  auto [key_tx, key_rx] = base::make_bounded_queue<KeyCmd>(TRANSLATION_KEY_QUEUE_DEPTH);
  auto [text_tx, text_rx] = base::make_bounded_queue<std::string>(depth);
  const std::size_t limit = queue->room->limit();
  auto translator = std::make_shared<Translator>();
  // Copied here because the other handle is moved into the inject thread's parts below.
  translator->text_sender = text_tx;
  translator->text_room = std::make_shared<ByteRoom>(limit);
  translator->capture = std::make_shared<CaptureCell>(limit, depth);
  translator->faulted = std::make_shared<std::atomic<bool>>(false);
  InjectParts parts{
      nullptr,           translator->capture, std::move(text_rx), std::move(text_tx), translator->text_room,
      std::move(key_rx), translator->faulted};
  // The child is started by the inject thread itself: a child ends with the thread that
  // started it (platform/child.hpp), and this thread lives exactly as long as the child is
  // wanted, while the connection thread that asked for the session may end any time.
  std::promise<base::Result<std::shared_ptr<TranslationBinary>>> started;
  // The future must be taken before the promise is moved into the thread's closure.
  auto spawned = started.get_future();
  translator->inject =
      base::OwnedThread([queue = std::move(queue), parts = std::move(parts), keys = std::move(key_tx),
                         started = std::move(started), program, endpoint](std::stop_token stop) mutable {
        auto child = spawn_translation_binary(program, std::move(keys));
        if (!child.ok()) return started.set_value(std::move(child).error());
        // Copied, not moved, because the same handle is still used for the init line and then
        // handed to the waiting caller.
        parts.child = *child;
        (void)send_to_binary(**child, ToBinary{ToBinary::Init{endpoint, store::machine_label().value_or("")}},
                             Clock::now() + inject_commit_deadline());
        started.set_value(std::move(*child));
        run_inject_thread(std::move(queue), std::move(parts), stop);
      });
  // Blocks until the thread has reported, which on success is after the init line was tried, so no
  // text can be offered before it.
  auto child = spawned.get();
  if (!child.ok()) {
    base::diag_line("TRANSLATION_SPAWN_FAILED:",
                    program + ": " + child.error().message + " \u2014 degrading to raw inject");
    return nullptr;
  }
  translator->child = std::move(*child);
  return translator;
}

}  // namespace orv::broker::translation
