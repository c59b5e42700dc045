#include "broker/input_queue.hpp"

#include <utility>

#include "broker/session_commands.hpp"

namespace orv::broker {

base::OfferResult offer_input(InputQueue& queue, base::Bytes chunk) {
  if (enqueue_input(queue, std::move(chunk))) return base::OfferResult::Accepted;
  // A closed queue never opens again, so a queue closed now was closed at the offer, or closed
  // right after refusing a chunk as full; either way the chunk is gone with the session.
  return queue.sender.is_closed() ? base::OfferResult::Closed : base::OfferResult::Full;
}

}  // namespace orv::broker
