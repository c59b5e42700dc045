/*
 * Sets up TLS so that peers are known by their ed25519 keys and not by a certificate authority.
 * TlsIdentity::create() wraps an endpoint's key in a self-signed certificate and builds two sets
 * of credentials, one with it and one without. configure_session() applies the cipher, credential
 * and ALPN settings to a session, and install_peer_check() makes verify_peer() run during its
 * handshake. verify_peer() finds the session's PeerCheck through the shared function slot and
 * writes the peer's id or the reason for refusal there.
 */
#include "quic/tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <atomic>
#include <ctime>
#include <utility>

namespace orv::quic::detail {

namespace {

base::Error tls_error(const char* what, int rv) {
  return base::other_error(std::string(what) + ": " + gnutls_strerror(rv));
}

// QUIC needs TLS 1.3 only, without the middlebox compatibility mode.
constexpr const char* PRIORITY =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE";

// Every endpoint installs the same function, from its own strand: the slot is shared by all of
// them, so it is written and read atomically.
std::atomic<GetCheck>& check_fn_slot() {
  // A function-local static is set up on first use, so the slot works even when an endpoint starts
  // during static initialization.
  static std::atomic<GetCheck> fn{nullptr};
  return fn;
}

int verify_peer(gnutls_session_t session) {
  const GetCheck get_check = check_fn_slot().load(std::memory_order_acquire);
  PeerCheck* check = get_check ? get_check(session) : nullptr;
  // Without a PeerCheck there is nothing to compare with and nowhere to put the result, so the
  // handshake is refused.
  if (!check) return GNUTLS_E_CERTIFICATE_ERROR;
  // Records the reason and gives the error code. Inside the loop below its return value is not
  // needed, since result already holds that code.
  auto refuse = [&](std::string why) {
    check->ok = false;
    check->failure = std::move(why);
    return GNUTLS_E_CERTIFICATE_ERROR;
  };
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) return refuse("peer presented no certificate");
  if (n != 1) return refuse("peer presented a certificate chain, expected a single key");
  gnutls_x509_crt_t crt = nullptr;
  gnutls_pubkey_t pub = nullptr;
  // Starts as a refusal: each break leaves it so, and only the end of the loop body, after all the
  // checks, sets 0. The loop runs once and exists so that break leads to the shared cleanup.
  int result = GNUTLS_E_CERTIFICATE_ERROR;
  do {
    if (gnutls_x509_crt_init(&crt) < 0) break;
    if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) < 0) {
      refuse("peer certificate unreadable");
      break;
    }
    if (gnutls_pubkey_init(&pub) < 0) break;
    if (gnutls_pubkey_import_x509(pub, crt, 0) < 0) {
      refuse("peer key unreadable");
      break;
    }
    if (gnutls_pubkey_get_pk_algorithm(pub, nullptr) != GNUTLS_PK_EDDSA_ED25519) {
      refuse("peer key is not ed25519");
      break;
    }
    gnutls_ecc_curve_t curve;
    gnutls_datum_t x{nullptr, 0};
    // On success GnuTLS allocates x and the caller frees it. An ed25519 key has no y coordinate,
    // so none is asked for.
    if (gnutls_pubkey_export_ecc_raw2(pub, &curve, &x, nullptr, 0) < 0 || x.size != 32) {
      if (x.data) gnutls_free(x.data);
      refuse("peer key unreadable");
      break;
    }
    EndpointId seen{};
    std::copy(x.data, x.data + 32, seen.begin());
    gnutls_free(x.data);
    if (!is_valid_endpoint_id(seen)) {
      refuse("peer key is not a valid ed25519 public key");
      break;
    }
    // Only a client knows in advance whom it expects. A server accepts any valid ed25519 key and
    // learns from `seen` who connected.
    if (check->is_client && sodium_memcmp(seen.data(), check->expected.data(), 32) != 0) {
      refuse("server key does not match the dialed endpoint id");
      break;
    }
    check->seen = seen;
    check->ok = true;
    result = 0;
  } while (false);
  if (pub) gnutls_pubkey_deinit(pub);
  if (crt) gnutls_x509_crt_deinit(crt);
  return result;
}

}  // namespace

base::Result<TlsIdentity> TlsIdentity::create(const SecretKey& secret) {
  TlsIdentity out;
  EndpointId pub = endpoint_id_of(secret);
  gnutls_privkey_t key = nullptr;
  gnutls_pubkey_t pubkey = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // Frees what exists so far; the handles start null, so it works at each failure point. The
  // credentials are not its concern: they belong to `out`, whose destructor frees them.
  auto cleanup = [&] {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (pubkey) gnutls_pubkey_deinit(pubkey);
    if (key) gnutls_privkey_deinit(key);
  };
  int rv = gnutls_privkey_init(&key);
  if (rv < 0) return cleanup(), tls_error("key init", rv);
  gnutls_datum_t x{const_cast<unsigned char*>(pub.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(secret.data()), 32};
  // Always the derived public key: a mismatched one would be accepted silently.
  rv = gnutls_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv < 0) return cleanup(), tls_error("key import", rv);
  if ((rv = gnutls_pubkey_init(&pubkey)) < 0) return cleanup(), tls_error("public key init", rv);
  if ((rv = gnutls_pubkey_import_privkey(pubkey, key, 0, 0)) < 0)
    return cleanup(), tls_error("public key", rv);
  if ((rv = gnutls_x509_crt_init(&crt)) < 0) return cleanup(), tls_error("certificate init", rv);
  gnutls_x509_crt_set_version(crt, 3);
  std::array<unsigned char, 16> serial{};
  randombytes_buf(serial.data(), serial.size());
  // A serial number is a signed integer in DER, so a set top bit would make it negative: C5
  // becomes 45.
  serial[0] &= 0x7f;
  gnutls_x509_crt_set_serial(crt, serial.data(), serial.size());
  std::time_t now = std::time(nullptr);
  // Dated an hour back so that a clock somewhat behind this one does not find the certificate not
  // yet valid.
  gnutls_x509_crt_set_activation_time(crt, now - 3600);
  gnutls_x509_crt_set_expiration_time(crt, now + 100L * 365 * 24 * 3600);
  const std::string cn = "orv";
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                static_cast<unsigned>(cn.size()));
  if ((rv = gnutls_x509_crt_set_pubkey(crt, pubkey)) < 0) return cleanup(), tls_error("certificate key", rv);
  // The certificate is its own issuer, signed with its own key. No digest is named because ed25519
  // fixes its own.
  if ((rv = gnutls_x509_crt_privkey_sign(crt, crt, key, GNUTLS_DIG_UNKNOWN, 0)) < 0)
    return cleanup(), tls_error("certificate signature", rv);
  gnutls_pcert_st pcert;
  if ((rv = gnutls_pcert_import_x509(&pcert, crt, 0)) < 0)
    return cleanup(), tls_error("certificate import", rv);
  if ((rv = gnutls_certificate_allocate_credentials(&out.cred_)) < 0)
    return gnutls_pcert_deinit(&pcert), cleanup(), tls_error("credentials", rv);
  // The credentials take over the certificate and the key.
  rv = gnutls_certificate_set_key(out.cred_, nullptr, 0, &pcert, 1, key);
  // Until the call above succeeds, the certificate entry and the key are still ours to free.
  if (rv < 0) return gnutls_pcert_deinit(&pcert), cleanup(), tls_error("credentials key", rv);
  // The key now belongs to cred_; left set, cleanup() would free it a second time.
  key = nullptr;
  // Credentials with no certificate in them, for sessions configured with omit_cert.
  if ((rv = gnutls_certificate_allocate_credentials(&out.bare_)) < 0)
    return cleanup(), tls_error("credentials", rv);
  cleanup();
  return out;
}

// create() can fail before either set is allocated, hence the tests.
TlsIdentity::~TlsIdentity() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
  if (bare_) gnutls_certificate_free_credentials(bare_);
}

base::Status configure_session(gnutls_session_t session, const TlsIdentity& id, bool is_client,
                               bool omit_cert, const std::vector<std::string>& alpns) {
  int rv = gnutls_priority_set_direct(session, PRIORITY, nullptr);
  if (rv < 0) return tls_error("priority", rv);
  // GnuTLS keeps a pointer to the credentials and no copy, so `id` must outlive the session.
  rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE,
                              omit_cert ? id.bare_credentials() : id.credentials());
  if (rv < 0) return tls_error("credentials", rv);
  // A server does not ask for a client certificate by default, and without one verify_peer() could
  // not tell who is calling.
  if (!is_client) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns)
    protos.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                                    static_cast<unsigned>(a.size())});
  // With no protocol in common the handshake fails instead of going on without one. When several
  // match, the server's order decides: a server with {a, b} and a client with {b, a} settle on a.
  unsigned flags = GNUTLS_ALPN_MANDATORY | (is_client ? 0u : unsigned(GNUTLS_ALPN_SERVER_PRECEDENCE));
  rv = gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()), flags);
  if (rv < 0) return tls_error("alpn", rv);
  return base::ok();
}

void install_peer_check(gnutls_session_t session, GetCheck get_check) {
  // Stored before the callback is installed, so verify_peer() finds it. The slot serves the whole
  // process: a different function stored later would also apply to sessions already set up.
  check_fn_slot().store(get_check, std::memory_order_release);
  gnutls_session_set_verify_function(session, verify_peer);
}

std::string selected_alpn(gnutls_session_t session) {
  gnutls_datum_t proto{nullptr, 0};
  // Empty when nothing was negotiated. Otherwise the name is copied, because proto points into
  // memory owned by the session.
  if (gnutls_alpn_get_selected_protocol(session, &proto) < 0 || !proto.data) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

}  // namespace orv::quic::detail
