#pragma once
// Internal: the machine-local address lookup. Every bound endpoint publishes its loopback
// socket addresses in one small file of a private per-user directory, so that any process
// of the same user on this machine can dial it by id alone. Only loopback addresses are
// ever written, so a lookup never leads a dial off the machine.
//
// The directory is $ORV_QUIC_LOOKUP_DIR when set, else "orv-quic" under $XDG_RUNTIME_DIR,
// else /tmp/orv-quic-<uid>; it must be a real directory owned by the user with no access
// for others (created with mode 0700).

#include <string>
#include <vector>

#include "base/result.hpp"
#include "quic/types.hpp"

namespace orv::quic::detail {

class LookupEntry {
 public:
  LookupEntry() = default;
  LookupEntry(LookupEntry&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  LookupEntry& operator=(LookupEntry&& o) noexcept {
    std::swap(path_, o.path_);
    return *this;
  }
  ~LookupEntry() { withdraw(); }
  // Removes the published file (idempotent).
  void withdraw();

  static base::Result<LookupEntry> publish(const EndpointId& id, const std::vector<IpAddr>& addrs);

 private:
  explicit LookupEntry(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The loopback addresses published for `id` by live endpoints on this machine.
std::vector<IpAddr> lookup_local(const EndpointId& id);

}  // namespace orv::quic::detail
