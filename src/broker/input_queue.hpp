#pragma once
// What the translation and input code needs of a session's input queue beyond the session
// commands' enqueue_input (broker/session_commands.hpp): the configuration number format and an
// offer that says why a chunk was refused.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/decimal.hpp"
#include "base/queue.hpp"
#include "broker/session.hpp"

namespace orv::broker {

// A configuration number: the whole text, an optional "+", then one or more ASCII digits that
// fit 64 bits. Blanks, signs other than "+" and empty text are refused.
inline std::optional<std::uint64_t> parse_config_decimal(std::string_view text) {
  return base::parse_u64_decimal(text);
}

// enqueue_input (backpressure flag and info.json included) with the queue's answer: accepted,
// full or closed. Never waits.
base::OfferResult offer_input(InputQueue& queue, base::Bytes chunk);

}  // namespace orv::broker
