#pragma once
// Internal: TLS 1.3 identities for QUIC. Each side presents a self-signed certificate that
// carries its ed25519 key; the peer's key is the identity, proven by the handshake's
// signature, so certificate names and dates play no part.

#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "quic/types.hpp"

namespace orv::quic::detail {

class TlsIdentity {
 public:
  static base::Result<TlsIdentity> create(const SecretKey& secret);
  TlsIdentity() = default;
  TlsIdentity(TlsIdentity&& o) noexcept
      : cred_(std::exchange(o.cred_, nullptr)), bare_(std::exchange(o.bare_, nullptr)) {}
  TlsIdentity& operator=(TlsIdentity&& o) noexcept {
    std::swap(cred_, o.cred_);
    std::swap(bare_, o.bare_);
    return *this;
  }
  ~TlsIdentity();

  gnutls_certificate_credentials_t credentials() const { return cred_; }
  // Credentials without a certificate (tests of a client that presents none).
  gnutls_certificate_credentials_t bare_credentials() const { return bare_; }

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_certificate_credentials_t bare_ = nullptr;
};

// What the verify callback needs, reachable from the session.
struct PeerCheck {
  bool is_client = false;
  EndpointId expected{};  // the dialed id (client side)
  EndpointId seen{};
  bool ok = false;
  std::string failure;  // why the peer was refused
};

// Sets up a session for QUIC (the caller has called the ngtcp2 crypto configure function).
base::Status configure_session(gnutls_session_t session, const TlsIdentity& id, bool is_client,
                               bool omit_cert, const std::vector<std::string>& alpns);
// Installs the verify function; `check` must outlive the session. The session's user
// pointer must lead to it through `get_check`.
using GetCheck = PeerCheck* (*)(gnutls_session_t);
void install_peer_check(gnutls_session_t session, GetCheck get_check);

std::string selected_alpn(gnutls_session_t session);

}  // namespace orv::quic::detail
