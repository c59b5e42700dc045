/*
 * Creates a subnet or derives its current pairing code, straight from a store file. Creation
 * checks the name first and makes its change inside the store's update callback, while the code
 * lookup only loads, finds the record and computes from its seed and the caller's clock.
 */
#include "app/subnet_commands.hpp"

#include <algorithm>
#include <string>

#include "net/pairing/totp.hpp"

namespace orv::app {
namespace {

bool is_usable_subnet_name(std::string_view name) {
  if (name.empty()) return false;
  // The cast matters where char is signed: bytes from 0x80 up would be negative, count as below
  // 0x20, and get UTF-8 names refused.
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

base::Status create_subnet_at(const store::Path& path, std::string_view name, const store::SubnetSeed& seed) {
  if (!is_usable_subnet_name(name))
    return base::invalid_input("a subnet name must be non-empty text without control characters");
  return store::update_subnets_at(path, [&](store::SubnetStore& subnets) -> base::Status {
    auto created = store::create_subnet(subnets, name, seed, 0);
    if (!created.ok()) return std::move(created).error();
    return base::ok();
  });
}

base::Result<SubnetCode> subnet_code_at(const store::Path& path, std::string_view name,
                                        std::uint64_t now_secs) {
  const store::SubnetStore subnets = store::load_subnets_at(path);
  const store::SubnetRecord* record = store::find_subnet(subnets, name);
  if (record == nullptr) return base::invalid_input("no subnet '" + std::string(name) + "'");
  std::optional<store::SubnetSeed> seed = store::subnet_seed(*record);
  if (!seed) return base::invalid_data("subnet '" + std::string(name) + "' has no usable seed");
  const net::pairing::StepPos pos = net::pairing::step_of(now_secs);
  net::pairing::Seed totp_seed{};
  std::copy(seed->begin(), seed->end(), totp_seed.begin());
  // At the start of a step `pos.into` is 0 and the full 30 seconds remain; 29 seconds in, 1
  // remains.
  return SubnetCode{net::pairing::totp_code(totp_seed, pos.step), net::pairing::TOTP_STEP_SECS - pos.into};
}

}  // namespace orv::app
