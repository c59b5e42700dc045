#pragma once
// A session's input: the queue every chunk for its terminal goes through, with the writer thread
// it owns, and the input commands: "input" (by session id, exactly once per op id) and
// "endpoint-input" (by endpoint name).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/owned_thread.hpp"
#include "base/queue.hpp"
#include "broker/dispatch.hpp"
#include "term/pty.hpp"

namespace orv::broker {

inline constexpr std::uint64_t DEFAULT_INPUT_QUEUE_DEPTH = 4096;

// The session's single path for input into its terminal: a bounded queue of chunks drained by
// one writer thread, which the queue owns: the last holder of the queue closes it and joins the
// writer.
struct InputQueue {
  base::QueueSender<base::Bytes> sender;
  std::string endpoint;
  std::atomic<bool> backpressure{false};
  base::OwnedThread writer;  // last: joined while the queue's fields still exist
};

// The depth from ORV_INPUT_QUEUE_DEPTH (4096 when absent, unusable or 0).
std::uint64_t input_queue_depth();

// Creates the queue and starts its writer thread, which writes each chunk to the terminal.
std::shared_ptr<InputQueue> make_input_queue(std::shared_ptr<term::PtySession> pty, std::string endpoint);

// Never waits: true when queued; a full queue drops the chunk and raises the backpressure flag
// (mirrored into info.json when it changes).
bool enqueue_input(InputQueue& queue, base::Bytes chunk);

// enqueue_input (backpressure flag and info.json included) with the queue's answer: accepted,
// full or closed. Never waits.
base::OfferResult offer_input(InputQueue& queue, base::Bytes chunk);

HandlerResult handle_input(Broker& broker, const ipc::Envelope& command, const ipc::ConnWriterHandle& writer);
HandlerResult handle_endpoint_input(Broker& broker, const ipc::Envelope& command,
                                    const ipc::ConnWriterHandle& writer);

}  // namespace orv::broker
