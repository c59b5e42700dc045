#include "broker/input.hpp"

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
#include "broker/translation.hpp"
#include "ipc/msg.hpp"
#include "platform/env.hpp"
#include "store/info.hpp"

namespace orv::broker {
namespace {

constexpr std::string_view QUEUE_FULL = "input queue full";

struct InputTarget {
  std::shared_ptr<InputQueue> queue;
  std::shared_ptr<Translator> translator;
};

bool healthy(const std::shared_ptr<Translator>& translator) {
  return translator && !translator->faulted->load(std::memory_order_relaxed);
}

void set_input_backpressure(const InputQueue& queue, bool flag) {
  update_endpoint_info(queue.endpoint, [&](store::InfoJson& info) {
    info.input_backpressure = flag ? std::optional<bool>(true) : std::nullopt;
  });
}

void raw_input_writer(std::shared_ptr<term::PtySession> pty, base::QueueReceiver<base::Bytes> chunks) {
  // A failed write after a kill (or the program's end) means no input will ever go in again;
  // returning drops the receiver, which closes the queue to its senders.
  while (auto chunk = chunks.receive())
    if (!pty->write(*chunk).ok() && pty->input_stopped()) return;
}

}  // namespace

std::uint64_t input_queue_depth() {
  const auto raw = platform::env_raw("ORV_INPUT_QUEUE_DEPTH");
  if (!raw) return DEFAULT_INPUT_QUEUE_DEPTH;
  auto value = base::parse_u64_decimal(*raw);
  if (!value || *value == 0) return DEFAULT_INPUT_QUEUE_DEPTH;
  return *value;
}

std::shared_ptr<InputQueue> make_input_queue(std::shared_ptr<term::PtySession> pty, std::string endpoint) {
  auto depth = input_queue_depth();
  auto [sender, receiver] = base::make_bounded_queue<base::Bytes>(static_cast<std::size_t>(depth));
  auto queue = std::make_shared<InputQueue>();
  queue->sender = std::move(sender);
  queue->endpoint = std::move(endpoint);
  // Closing the queue ends the writer once it has written what is queued; a write waiting for
  // room gives up when the program ends or is killed.
  queue->writer = base::OwnedThread(
      [pty = std::move(pty), receiver = std::move(receiver)]() mutable {
        raw_input_writer(std::move(pty), std::move(receiver));
      },
      [q = queue.get()] { q->sender.close(); });
  return queue;
}

bool enqueue_input(InputQueue& queue, base::Bytes chunk) {
  switch (queue.sender.offer(std::move(chunk))) {
    case base::OfferResult::Accepted:
      if (queue.backpressure.exchange(false, std::memory_order_acq_rel)) set_input_backpressure(queue, false);
      return true;
    case base::OfferResult::Full:
      if (!queue.backpressure.exchange(true, std::memory_order_acq_rel)) set_input_backpressure(queue, true);
      return false;
    case base::OfferResult::Closed:
      return false;
  }
  return false;
}

base::OfferResult offer_input(InputQueue& queue, base::Bytes chunk) {
  if (enqueue_input(queue, std::move(chunk))) return base::OfferResult::Accepted;
  // A closed queue never opens again, so a queue closed now was closed at the offer, or closed
  // right after refusing a chunk as full; either way the chunk is gone with the session.
  return queue.sender.is_closed() ? base::OfferResult::Closed : base::OfferResult::Full;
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
  if (healthy(target.translator)) target.translator->child->notify_input();

  if (!req.op_id) {
    (void)deliver_brain_input(target.translator.get(), *target.queue, std::move(*bytes));
    return handler_done();
  }

  // A chunk the full queue refused was not applied: the key stays open, so the brain can send
  // the same op id again once the terminal has caught up.
  bool refused = false;
  auto outcome =
      broker.journal()->run_once({req.session_id, *req.op_id}, EffectKind::Pty, [&]() -> base::Status {
        if (deliver_brain_input(target.translator.get(), *target.queue, *bytes) == base::OfferResult::Full) {
          refused = true;
          return base::other_error(std::string(QUEUE_FULL));
        }
        return base::ok();
      });
  if (!outcome.ok()) {
    if (refused) return handler_fail(std::string(QUEUE_FULL));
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
  if (healthy(target.translator) &&
      target.translator->text_sender.offer(base::utf8_lossy(*bytes)) == base::OfferResult::Accepted) {
    base::diag_line("ENDPOINT_INJECT:", req.endpoint + " (" + count + " bytes \u2192 translation binary)");
    send_envelope(writer, ipc::endpoint_injected_envelope(req.endpoint, true));
    return handler_done();
  }
  base::diag_line("ENDPOINT_INJECT:",
                  req.endpoint + " (" + count + " bytes, idle-direct \u2014 activity not yet gated)");
  bool delivered = enqueue_input(*target.queue, std::move(*bytes));
  send_envelope(writer, ipc::endpoint_injected_envelope(req.endpoint, delivered));
  return handler_done();
}

}  // namespace orv::broker
