#pragma once
// The "pair-joined" reply: how a join ended, as the broker sends it to the brain. The pairing
// host builds it from a join's outcome; the IPC records carry it unchanged.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace orv::net::pairing {

struct PairJoinReply {
  bool ok = false;
  std::optional<std::string> failure_class;  // JSON key "class"
  std::optional<std::uint64_t> retry_after_secs;
  std::string detail;
  friend bool operator==(const PairJoinReply&, const PairJoinReply&) = default;
};
constexpr auto json_record(const PairJoinReply*) {
  using namespace base::json;
  using T = PairJoinReply;
  return record("PairJoinReply", field("ok", &T::ok), field("class", &T::failure_class, omit_if_absent),
                field("retry_after_secs", &T::retry_after_secs, omit_if_absent),
                field("detail", &T::detail, with_default));
}

}  // namespace orv::net::pairing
