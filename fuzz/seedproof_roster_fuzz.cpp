// The roster message that follows a seed proof.

#include "fuzz_check.hpp"
#include "net/mesh/seed_exchange.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orv;
  auto roster = orv::net::mesh::decode_roster_message(fuzz::input_bytes(data, size));
  if (!roster) return 0;
  // Re-sent, the roster reads back as it was sent; addresses travel as their compact text, so
  // compare what goes on the wire.
  const base::Bytes body = orv::net::mesh::encode_roster_message(roster->members, roster->tombstones);
  auto again = orv::net::mesh::decode_roster_message(body);
  ORV_FUZZ_CHECK(again.has_value());
  ORV_FUZZ_CHECK(again->members.size() == roster->members.size());
  ORV_FUZZ_CHECK(again->tombstones == roster->tombstones);
  ORV_FUZZ_CHECK(orv::net::mesh::encode_roster_message(again->members, again->tombstones) == body);
  // Only records of accepted subnets are kept.
  orv::net::mesh::SubnetSet accepted;
  if (!roster->members.empty()) accepted.insert(roster->members.front().subnet);
  const auto kept = roster_in(*std::move(roster), accepted);
  for (const auto& member : kept.members) ORV_FUZZ_CHECK(accepted.contains(member.subnet));
  for (const auto& tombstone : kept.tombstones) ORV_FUZZ_CHECK(accepted.contains(tombstone.subnet));
  return 0;
}
