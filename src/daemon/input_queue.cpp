#include "daemon/input_queue.hpp"

#include <limits>
#include <utility>

#include "daemon/broker_sessions.hpp"

namespace orv::daemon {

std::optional<std::uint64_t> parse_config_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

base::OfferResult offer_input(InputQueue& queue, base::Bytes chunk) {
  if (enqueue_input(queue, std::move(chunk))) return base::OfferResult::accepted;
  // A closed queue never opens again, so a queue closed now was closed at the offer, or closed
  // right after refusing a chunk as full; either way the chunk is gone with the session.
  return queue.sender.is_closed() ? base::OfferResult::closed : base::OfferResult::full;
}

}  // namespace orv::daemon
