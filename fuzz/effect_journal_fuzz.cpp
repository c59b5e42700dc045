// The effects journal's text as the broker replays it on open.

#include <string>

#include "broker/effect.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orv;
  auto state = orv::broker::parse_journal(fuzz::input_text(data, size));
  if (!state.ok()) return 0;
  // A key is either done or still pending, never both.
  for (const auto& key : state->pending) ORV_FUZZ_CHECK(!state->applied.contains(key));
  // Only a network key of the file carries a use.
  for (const auto& [key, use] : state->uses) {
    ORV_FUZZ_CHECK(key.session == orv::broker::NET_EFFECT_SESSION);
    ORV_FUZZ_CHECK(state->applied.contains(key) || state->pending.contains(key));
  }
  // The same sets written as a journal of their own replay to the same sets.
  std::string text;
  for (const auto& key : state->pending) {
    text += "PENDING " + std::to_string(key.session) + " " + std::to_string(key.op) + " net-dial\n";
  }
  for (const auto& key : state->applied) {
    text += "DONE " + std::to_string(key.session) + " " + std::to_string(key.op) + "\n";
  }
  auto again = orv::broker::parse_journal(text);
  ORV_FUZZ_CHECK(again.ok());
  ORV_FUZZ_CHECK(again->pending == state->pending && again->applied == state->applied);
  return 0;
}
