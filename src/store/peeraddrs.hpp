#pragma once
// The last known endpoint address of each peer, keyed by the peer's public key in hex. Written
// only when an address is new or changed, so re-pairing with an unchanged peer costs no write.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace orv::store {

using Path = std::filesystem::path;

struct PeerAddrStore {
  // Sorted by key bytes, and written in that order.
  std::map<std::string, base::Json> addrs;

  friend bool operator==(const PeerAddrStore&, const PeerAddrStore&) = default;
};

constexpr auto json_record(const PeerAddrStore*) {
  using namespace base::json;
  return record("PeerAddrStore", field("addrs", &PeerAddrStore::addrs, with_default));
}

// Equality of opaque values as the store decides "changed": the same JSON type (integers and
// floating point numbers differ) and equal contents, objects compared regardless of key order.
bool same_json_value(const base::Json& a, const base::Json& b);

// A repeated key inside `addrs` keeps its last value; `addrs` itself may occur once.
base::Result<PeerAddrStore> parse_peer_addrs(std::string_view text);
base::Result<std::string> peer_addrs_text(const PeerAddrStore& store);

// Missing, unreadable or unparsable: the empty store.
PeerAddrStore load_peer_addrs_at(const Path& path);
base::Status save_peer_addrs_at(const PeerAddrStore& store, const Path& path);
// True when the store changed (the key was absent or held a different value).
bool set_peer_addr(PeerAddrStore& store, std::string_view key, base::Json value);
// Load, set, and save only when something changed, all under the store's lock so that a
// peer recorded by another writer meanwhile is kept. A file that could not be read just now
// (out of descriptors, an I/O error) fails the record, naming the file, and stays as it is.
base::Status record_peer_addr(const Path& path, std::string_view key, base::Json value);

}  // namespace orv::store
