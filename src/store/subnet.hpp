#pragma once
// The subnets this node belongs to, each with its shared 20-byte seed (a secret: the file is
// written 0600 and seeds are never logged). Loaded whole, changed in memory, saved whole.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace orv::store {

using Path = std::filesystem::path;

inline constexpr std::size_t TOTP_SEED_LEN = 20;
using SubnetSeed = std::array<std::uint8_t, TOTP_SEED_LEN>;

struct SubnetRecord {
  std::string name;
  std::string seed_hex;  // 40 lowercase hexadecimal characters
  std::uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex;
  std::optional<std::string> user;
  std::string created;  // whole seconds since 1970, decimal
  bool hide_new_endpoints = false;

  friend bool operator==(const SubnetRecord&, const SubnetRecord&) = default;
};

struct SubnetStore {
  std::vector<SubnetRecord> subnets;

  friend bool operator==(const SubnetStore&, const SubnetStore&) = default;
};

constexpr auto json_record(const SubnetRecord*) {
  using namespace base::json;
  return record("SubnetRecord", field("name", &SubnetRecord::name),
                field("seed_hex", &SubnetRecord::seed_hex), field("epoch", &SubnetRecord::epoch),
                field("prev_seed_hex", &SubnetRecord::prev_seed_hex, omit_if_absent),
                field("user", &SubnetRecord::user, omit_if_absent), field("created", &SubnetRecord::created),
                field("hide_new_endpoints", &SubnetRecord::hide_new_endpoints, with_default));
}

constexpr auto json_record(const SubnetStore*) {
  using namespace base::json;
  return record("SubnetStore", field("subnets", &SubnetStore::subnets, with_default));
}

// True when the error is the one of create_subnet for a name already held (invalid input,
// "subnet already exists: {name}").
bool is_subnet_exists(const base::Error& error);

base::Result<SubnetStore> parse_subnets(std::string_view text);
base::Result<std::string> subnets_text(const SubnetStore& store);

SubnetStore load_subnets();
// Missing, unreadable or unparsable: the empty store.
SubnetStore load_subnets_at(const Path& path);
base::Status save_subnets(const SubnetStore& store);
base::Status save_subnets_at(const SubnetStore& store, const Path& path);

// The read-modify-write of the subnet file: under the store's lock, loads the file as it is
// now, runs `change` on it and saves the result, so a subnet another writer saved meanwhile is
// kept. A failed `change` saves nothing and its error comes back unchanged; lock, read and save
// failures come back as "subnet store io: {}", naming the file. A file that could not be read
// just now (out of descriptors, an I/O error) fails the update and stays as it is.
using SubnetChange = std::function<base::Status(SubnetStore&)>;
base::Status update_subnets(const SubnetChange& change);
base::Status update_subnets_at(const Path& path, const SubnetChange& change);

// Appends a new record (created now, hide_new_endpoints false) and returns it; it stays valid
// until the store changes. A name already present gives the Exists error, store unchanged.
base::Result<SubnetRecord*> create_subnet(SubnetStore& store, std::string_view name, const SubnetSeed& seed,
                                          std::uint64_t epoch);
// The first record of that exact name.
const SubnetRecord* find_subnet(const SubnetStore& store, std::string_view name);
SubnetRecord* find_subnet(SubnetStore& store, std::string_view name);

std::optional<SubnetSeed> subnet_seed(const SubnetRecord& record);
// Exactly 40 ASCII hexadecimal digits, either case.
std::optional<SubnetSeed> parse_seed_hex(std::string_view text);
std::string seed_to_hex(const SubnetSeed& seed);

std::string unix_seconds_text();
// Whole seconds, the fraction dropped; "0" before 1970.
std::string unix_seconds_text_at(std::chrono::system_clock::time_point now);

}  // namespace orv::store
