/*
 * Ties the subnet records to the shared JSON store routines and converts seeds and times to the
 * text those records hold. SUBNET_FORMAT carries the parser, the writer, the file mode and the
 * error display into saves and updates, while a load needs the parser alone. Changes happen on a
 * SubnetStore in memory through find_subnet and create_subnet, and reach the disk when that store
 * is saved or when an update's change returns success.
 */
#include "store/subnet.hpp"

#include "base/hex.hpp"
#include "store/perch.hpp"
#include "store/store_file.hpp"

namespace orv::store {

namespace {

constexpr std::string_view EXISTS_PREFIX = "subnet already exists: ";

// A failure of the store's file keeps the kind of its cause.
base::Error io_error(const base::Error& cause) {
  return base::make_error(cause.kind, "subnet store io: " + cause.message);
}

}  // namespace

bool is_subnet_exists(const base::Error& error) {
  // The kind alone is not enough: a text too large to save is invalid input too, but io_error puts
  // "subnet store io: " in front of it.
  return error.kind == base::ErrorKind::InvalidInput && error.message.starts_with(EXISTS_PREFIX);
}

base::Result<SubnetStore> parse_subnets(std::string_view text) {
  return base::parse_record<SubnetStore>(text, store_parse_options());
}

base::Result<std::string> subnets_text(const SubnetStore& store) {
  return base::dump_json_pretty(base::write_json(store));
}

// The subnet file holds the seeds: it is written 0600.
constexpr StoreFormat<SubnetStore> SUBNET_FORMAT{parse_subnets, subnets_text, FileSecrecy::Secret, io_error};

SubnetStore load_subnets() { return load_subnets_at(subnet_path()); }

SubnetStore load_subnets_at(const Path& path) { return load_json_store(path, parse_subnets); }

base::Status save_subnets(const SubnetStore& store) { return save_subnets_at(store, subnet_path()); }

// Takes no lock, so what another writer saved between a load and this save is replaced;
// update_subnets_at reloads under the lock instead.
base::Status save_subnets_at(const SubnetStore& store, const Path& path) {
  return save_json_store(SUBNET_FORMAT, store, path);
}

base::Status update_subnets(const SubnetChange& change) { return update_subnets_at(subnet_path(), change); }

base::Status update_subnets_at(const Path& path, const SubnetChange& change) {
  return update_json_store(SUBNET_FORMAT, path, change);
}

base::Result<SubnetRecord*> create_subnet(SubnetStore& store, std::string_view name, const SubnetSeed& seed,
                                          std::uint64_t epoch) {
  if (find_subnet(store, name) != nullptr)
    return base::invalid_input(std::string(EXISTS_PREFIX) + std::string(name));
  // Growing the vector can move the records, so pointers handed out earlier by find_subnet or
  // create_subnet must not be used afterwards.
  store.subnets.push_back(SubnetRecord{std::string(name), seed_to_hex(seed), epoch, std::nullopt,
                                       std::nullopt, unix_seconds_text(), false});
  return &store.subnets.back();
}

const SubnetRecord* find_subnet(const SubnetStore& store, std::string_view name) {
  for (const auto& record : store.subnets)
    if (record.name == name) return &record;
  return nullptr;
}

SubnetRecord* find_subnet(SubnetStore& store, std::string_view name) {
  // The cast is sound because the caller passed a store that is not const.
  return const_cast<SubnetRecord*>(find_subnet(static_cast<const SubnetStore&>(store), name));
}

std::optional<SubnetSeed> subnet_seed(const SubnetRecord& record) { return parse_seed_hex(record.seed_hex); }

std::optional<SubnetSeed> parse_seed_hex(std::string_view text) {
  if (text.size() != 2 * TOTP_SEED_LEN) return std::nullopt;
  SubnetSeed seed{};
  if (!base::hex_decode_into(text, seed).ok()) return std::nullopt;
  return seed;
}

std::string seed_to_hex(const SubnetSeed& seed) { return base::hex_encode(seed); }

std::string unix_seconds_text() { return unix_seconds_text_at(std::chrono::system_clock::now()); }

std::string unix_seconds_text_at(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  // The cast to seconds truncates toward zero, so 1.9 s gives "1"; without this test, 1.5 s before
  // 1970 would give "-1".
  if (since.count() < 0) return "0";
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace orv::store
