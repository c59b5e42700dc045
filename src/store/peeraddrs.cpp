/*
 * Parses, prints and updates the file of peer addresses. record_peer_addr is the whole path of one
 * change: it takes the store's lock, loads the file, lets set_peer_addr put the value in, and
 * saves if that reported a change. set_peer_addr relies on same_json_value to tell a new address
 * from one already held, so that comparison decides whether the disk is written at all.
 */
#include "store/peeraddrs.hpp"

#include "store/store_file.hpp"
#include "store/store_lock.hpp"

namespace orv::store {

namespace {

// Turning off the general duplicate check is what lets a peer's key repeat, so uniqueness of the
// top-level key has to be asked for by name.
base::ParseOptions peer_addrs_parse_options() {
  base::ParseOptions options = store_parse_options();
  options.refuse_duplicate_keys = false;
  options.unique_top_level_keys = {"addrs"};
  return options;
}

bool is_integer(const base::Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

}  // namespace

// Integers are settled first because the JSON library keeps signed and unsigned ones as two types,
// which the type test further down would call different. Objects and arrays recurse, so the same
// rule holds at every depth.
bool same_json_value(const base::Json& a, const base::Json& b) {
  if (is_integer(a) || is_integer(b)) {
    // An integer never equals a floating point number: 1 and 1.0 count as a change.
    if (!is_integer(a) || !is_integer(b)) return false;
    // Parsed non-negative integers are unsigned and negative ones signed, so mixed signedness
    // means different values unless a signed one was built non-negative in memory.
    if (a.is_number_unsigned() && b.is_number_unsigned())
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const base::Json& s = a.is_number_unsigned() ? b : a;
      const base::Json& u = a.is_number_unsigned() ? a : b;
      // The sign is tested before the cast, since -1 cast to 64 unsigned bits becomes
      // 18446744073709551615 and would equal that number.
      return s.get<std::int64_t>() >= 0 &&
             static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // Keys are unique within an object, so once the sizes agree, finding each key of a in b also
    // proves that b has no extra one.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json_value(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_json_value(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

base::Result<PeerAddrStore> parse_peer_addrs(std::string_view text) {
  return base::parse_record<PeerAddrStore>(text, peer_addrs_parse_options());
}

base::Result<std::string> peer_addrs_text(const PeerAddrStore& store) {
  return base::dump_json_pretty(base::write_json(store));
}

namespace {

// A text that cannot be written fails the save as a plain error; the lock and the replace fail
// with their own errors, unchanged.
base::Result<std::string> peer_addrs_save_text(const PeerAddrStore& store) {
  auto text = peer_addrs_text(store);
  if (!text.ok()) return base::other_error(text.error().message);
  return text;
}

constexpr StoreFormat<PeerAddrStore> PEER_ADDRS_FORMAT{parse_peer_addrs, peer_addrs_save_text};

}  // namespace

PeerAddrStore load_peer_addrs_at(const Path& path) { return load_json_store(path, parse_peer_addrs); }

base::Status save_peer_addrs_at(const PeerAddrStore& store, const Path& path) {
  auto saved = save_json_store(PEER_ADDRS_FORMAT, store, path);
  // A message that already starts with the path is passed on as it is, so the path is not put in
  // front twice.
  if (saved.ok() || saved.error().message.starts_with(path.string())) return saved;
  // The pairing side reports the failure as it is, so it names the file it concerns.
  return base::Error{saved.error().kind, path.string() + ": " + saved.error().message};
}

bool set_peer_addr(PeerAddrStore& store, std::string_view key, base::Json value) {
  auto it = store.addrs.find(std::string(key));
  // Presence is tested apart from the value: a null for an absent key is inserted and reported as
  // a change, while a null over a stored null is not.
  if (it != store.addrs.end() && same_json_value(it->second, value)) return false;
  store.addrs.insert_or_assign(std::string(key), std::move(value));
  return true;
}

base::Status record_peer_addr(const Path& path, std::string_view key, base::Json value) {
  // Taken before the load and held by this local until the function returns, so the save below
  // still falls under it.
  auto lock = lock_store(path);
  if (!lock.ok()) return naming_file(path, std::move(lock).error());
  // Unlike load_peer_addrs_at, this load can fail. An empty store in place of an unreadable file
  // would be saved with one peer in it and lose the others.
  auto loaded = load_json_store_for_update(path, parse_peer_addrs);
  if (!loaded.ok()) return naming_file(path, std::move(loaded).error());
  PeerAddrStore store = std::move(loaded).value();
  auto changed =
      guard_memory(path, [&]() -> base::Result<bool> { return set_peer_addr(store, key, std::move(value)); });
  if (!changed.ok()) return std::move(changed).error();
  if (!*changed) return base::ok();
  return save_peer_addrs_at(store, path);
}

}  // namespace orv::store
