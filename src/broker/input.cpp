#include "broker/input.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/base64.hpp"
#include "base/decimal.hpp"
#include "base/diag.hpp"
#include "base/utf8.hpp"
#include "broker/broker.hpp"
#include "broker/dispatch.hpp"
#include "broker/effect.hpp"
#include "broker/info_mirror.hpp"
#include "broker/session.hpp"
#include "broker/translation/reader.hpp"
#include "broker/translation/translator.hpp"
#include "ipc/msg.hpp"
#include "platform/env.hpp"
#include "store/info.hpp"

namespace orv::broker {
namespace {

constexpr std::string_view QUEUE_FULL = "input queue full";
constexpr std::string_view TEXT_QUEUE_FULL =
    "endpoint-input refused: the texts waiting for the session's translation child hold too many bytes";
constexpr std::string_view TEXT_QUEUE_COUNT_FULL =
    "endpoint-input refused: as many texts as the session's input queue holds wait for its translation child";
constexpr std::string_view SESSION_ENDED = "session ended before the input was typed";

// "input larger than the session's input bound of N bytes", and the same for a text.
std::string too_large(std::string_view what, std::size_t bound) {
  return std::string(what) + " larger than the session's " + std::string(what) + " bound of " +
         std::to_string(bound) + " bytes";
}

// The lines any brain can cause with "endpoint-input", kept to the rate of a translation
// child's own, with a count of those left out.
void inject_line(const std::string& text) {
  static base::Mutex mutex;
  static translation::DiagRate rate("ENDPOINT_INJECT_SUPPRESSED: ", "endpoint input");
  base::MutexLock lock(mutex);
  rate.write("ENDPOINT_INJECT:", text);
}

struct InputTarget {
  std::shared_ptr<InputQueue> queue;
  std::shared_ptr<translation::Translator> translator;
};

void set_input_backpressure(const InputQueue& queue, bool flag) {
  update_endpoint_info(queue.endpoint, [&](store::InfoJson& info) {
    info.input_backpressure = flag ? std::optional<bool>(true) : std::nullopt;
  });
}

void raw_input_writer(std::shared_ptr<term::PtySession> pty, base::QueueReceiver<base::Bytes> chunks,
                      ByteRoom& room) {
  // A failed write after a kill (or the program's end) means no input will ever go in again;
  // returning drops the receiver, which closes the queue to its senders.
  while (auto chunk = chunks.receive()) {
    const bool written = pty->write(*chunk).ok();
    room.give(chunk->size());
    if (!written && pty->input_stopped()) return;
  }
}

std::uint64_t setting_or(const char* name, std::uint64_t fallback) {
  const auto raw = platform::env_raw(name);
  if (!raw) return fallback;
  auto value = base::parse_u64_decimal(*raw);
  if (!value || *value == 0) return fallback;
  return *value;
}

// Offers `chunk` once, leaving it in place unless it was queued.
base::OfferResult offer_chunk(InputQueue& queue, base::Bytes& chunk) {
  const std::size_t size = chunk.size();
  base::OfferResult offered = base::OfferResult::Full;
  if (queue.room->try_take(size)) {
    offered = queue.sender.offer(std::move(chunk));
    if (offered != base::OfferResult::Accepted) queue.room->give_unused(size);
  }
  switch (offered) {
    case base::OfferResult::Accepted:
      if (queue.backpressure.exchange(false, std::memory_order_acq_rel)) set_input_backpressure(queue, false);
      return offered;
    case base::OfferResult::Full:
      // A closed queue never opens again, so a queue closed now was closed at the offer, or
      // closed right after refusing a chunk as full; either way the chunk is gone with the
      // session.
      if (queue.sender.is_closed()) return base::OfferResult::Closed;
      if (!queue.backpressure.exchange(true, std::memory_order_acq_rel)) set_input_backpressure(queue, true);
      return offered;
    case base::OfferResult::Closed:
      return offered;
  }
  return offered;
}

}  // namespace

bool ByteRoom::try_take(std::size_t n) {
  base::MutexLock lock(mutex_);
  if (n > limit_ || held_ > limit_ - n) return false;
  held_ += n;
  return true;
}

void ByteRoom::give(std::size_t n) {
  {
    base::MutexLock lock(mutex_);
    held_ -= std::min(n, held_);
    ++changes_;
  }
  changed_.notify_all();
}

void ByteRoom::give_unused(std::size_t n) {
  base::MutexLock lock(mutex_);
  held_ -= std::min(n, held_);
}

void ByteRoom::wake() {
  {
    base::MutexLock lock(mutex_);
    ++changes_;
  }
  changed_.notify_all();
}

std::uint64_t ByteRoom::changes() const {
  base::MutexLock lock(mutex_);
  return changes_;
}

void ByteRoom::wait_change(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  base::MutexLock lock(mutex_);
  while (changes_ == seen)
    if (changed_.wait_until(lock.native(), deadline) == std::cv_status::timeout) return;
}

std::size_t ByteRoom::held() const {
  base::MutexLock lock(mutex_);
  return held_;
}

std::uint64_t input_queue_depth() { return setting_or("ORV_INPUT_QUEUE_DEPTH", DEFAULT_INPUT_QUEUE_DEPTH); }

std::uint64_t input_queue_bytes() { return setting_or("ORV_INPUT_QUEUE_BYTES", DEFAULT_INPUT_QUEUE_BYTES); }

std::shared_ptr<InputQueue> make_input_queue(std::shared_ptr<term::PtySession> pty, std::string endpoint) {
  auto depth = input_queue_depth();
  auto [sender, receiver] = base::make_bounded_queue<base::Bytes>(static_cast<std::size_t>(depth));
  auto queue = std::make_shared<InputQueue>();
  queue->sender = std::move(sender);
  queue->endpoint = std::move(endpoint);
  queue->room = std::make_shared<ByteRoom>(static_cast<std::size_t>(input_queue_bytes()));
  // Closing the queue ends the writer once it has written what is queued; a write waiting for
  // room gives up when the program ends or is killed. A writer that ends wakes whoever waits
  // for room: the queue is closed to them now.
  queue->writer = base::OwnedThread(
      [pty = std::move(pty), receiver = std::move(receiver), room = queue->room]() mutable {
        raw_input_writer(std::move(pty), std::move(receiver), *room);
        room->wake();
      },
      [q = queue.get()] { q->sender.close(); });
  return queue;
}

bool enqueue_input(InputQueue& queue, base::Bytes chunk) {
  return offer_chunk(queue, chunk) == base::OfferResult::Accepted;
}

base::OfferResult offer_input(InputQueue& queue, base::Bytes chunk) { return offer_chunk(queue, chunk); }

base::OfferResult send_input_until(InputQueue& queue, base::Bytes chunk,
                                   std::chrono::steady_clock::time_point deadline,
                                   const std::stop_token& stop) {
  for (;;) {
    // Read before the offer, so room that appears between a refusal and the wait is not missed.
    const std::uint64_t seen = queue.room->changes();
    const base::OfferResult offered = offer_chunk(queue, chunk);
    if (offered != base::OfferResult::Full) return offered;
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) return offered;
    queue.room->wait_change(seen, deadline);
  }
}

base::OfferResult send_input_while_taken(InputQueue& queue, base::Bytes chunk,
                                         std::chrono::milliseconds stall, const std::stop_token& stop,
                                         std::chrono::steady_clock::duration* waited) {
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  auto since_taken = began;
  base::OfferResult offered = base::OfferResult::Full;
  for (;;) {
    const std::uint64_t seen = queue.room->changes();
    offered = offer_chunk(queue, chunk);
    if (offered != base::OfferResult::Full || stop.stop_requested()) break;
    const auto now = Clock::now();
    if (now - since_taken >= stall) break;
    queue.room->wait_change(seen, since_taken + stall);
    // Any change is the writer giving room back (or the stop, looked at above): the terminal
    // took input, so its bound starts again.
    if (queue.room->changes() != seen) since_taken = Clock::now();
  }
  if (waited) *waited += Clock::now() - began;
  return offered;
}

HandlerResult handle_input(Broker& broker, const ipc::Envelope& command,
                           const ipc::ConnWriterHandle& writer) {
  ORV_TRY_ASSIGN(auto req, decode_payload<ipc::InputReq>(command, "input"));
  auto bytes = base::b64_decode(req.data_b64);
  if (!bytes.ok()) return handler_fail("bad input base64: " + bytes.error().message);
  auto found = broker.sessions()->with_entries([&](auto& entries) -> std::optional<InputTarget> {
    auto it = entries.find(req.session_id);
    if (it == entries.end()) return std::nullopt;
    return InputTarget{it->second.input, it->second.translator};
  });
  if (!found) return handler_fail("no such session " + std::to_string(req.session_id));
  InputTarget target = std::move(*found);

  // The child hears of every brain input while it is healthy, repeats included; a child that
  // cannot take the line is not the brain's problem, so the notice is only queued.
  if (translation::healthy(target.translator.get())) target.translator->child->notify_input();

  if (!req.op_id) {
    (void)translation::deliver_brain_input(target.translator.get(), *target.queue, std::move(*bytes));
    return handler_done();
  }
  // Input that can never fit is no reason to send it again.
  const std::size_t bound = target.queue->room->limit();
  if (bytes->size() > bound) return handler_fail(too_large("input", bound));

  // A chunk the full queue refused was not applied: the key stays open, so the brain can send
  // the same op id again once the terminal has caught up; the same for input the session's end
  // made impossible to type. Bytes held in a capture window are applied only once the window's
  // close has queued them, so the answer waits for that close, at most the commit deadline; the
  // wait holds neither the queue nor the translator, and the session's end settles it.
  std::optional<std::string> refusal;
  auto outcome =
      broker.journal()->run_once({req.session_id, *req.op_id}, EffectKind::Pty, [&]() -> base::Status {
        translation::HeldInput delivery =
            translation::deliver_owed_brain_input(target.translator.get(), *target.queue, *bytes);
        std::shared_ptr<translation::CaptureCell> capture =
            target.translator ? target.translator->capture : nullptr;
        target = {};
        switch (translation::await_held(delivery, capture.get())) {
          case base::OfferResult::Accepted:
            return base::ok();
          case base::OfferResult::Full:
            refusal = std::string(QUEUE_FULL);
            break;
          case base::OfferResult::Closed:
            refusal = std::string(SESSION_ENDED);
            break;
        }
        return base::other_error(*refusal);
      });
  if (!outcome.ok()) {
    if (refusal) return handler_fail(*refusal);
    return handler_fail("input enqueue failed: " + outcome.error().message);
  }
  if (req.ack) {
    send_envelope(writer,
                  ipc::applied_envelope(req.session_id, *req.op_id, *outcome == EffectOutcome::AppliedNow));
  }
  return handler_done();
}

HandlerResult handle_endpoint_input(Broker& broker, const ipc::Envelope& command,
                                    const ipc::ConnWriterHandle& writer) {
  ORV_TRY_ASSIGN(auto req, decode_payload<ipc::EndpointInputReq>(command, "endpoint-input"));
  auto bytes = base::b64_decode(req.data_b64);
  if (!bytes.ok()) return handler_fail("bad endpoint-input base64: " + bytes.error().message);

  // An empty name addresses nobody: it must not type into whichever session has no endpoint.
  InputTarget target;
  if (!req.endpoint.empty()) {
    broker.sessions()->with_entries([&](auto& entries) {
      for (auto& [id, entry] : entries) {
        if (entry.endpoint == req.endpoint) {
          target = {entry.input, entry.translator};
          break;
        }
      }
    });
  }
  if (!target.queue) {
    send_envelope(writer, ipc::endpoint_injected_envelope(req.endpoint, false));
    return handler_done();
  }

  const std::string count = std::to_string(bytes->size());
  if (translation::healthy(target.translator.get())) {
    switch (translation::offer_text(*target.translator, base::utf8_lossy(*bytes))) {
      case translation::TextOffer::Accepted:
        inject_line(req.endpoint + " (" + count + " bytes \u2192 translation binary)");
        send_envelope(writer, ipc::endpoint_injected_envelope(req.endpoint, true));
        return handler_done();
      case translation::TextOffer::TooManyBytes:
        return handler_fail(std::string(TEXT_QUEUE_FULL));
      case translation::TextOffer::TooMany:
        return handler_fail(std::string(TEXT_QUEUE_COUNT_FULL));
      case translation::TextOffer::TooLarge:
        return handler_fail("endpoint-input refused: " +
                            too_large("text", target.translator->text_room->limit()));
      case translation::TextOffer::Closed:
        break;
    }
  }
  const std::size_t bound = target.queue->room->limit();
  if (bytes->size() > bound) return handler_fail("endpoint-input refused: " + too_large("input", bound));
  inject_line(req.endpoint + " (" + count + " bytes, idle-direct \u2014 activity not yet gated)");
  bool delivered = enqueue_input(*target.queue, std::move(*bytes));
  send_envelope(writer, ipc::endpoint_injected_envelope(req.endpoint, delivered));
  return handler_done();
}

}  // namespace orv::broker
