/*
 * Derives and converts endpoint ids, keeps address lists free of duplicates, and turns socket
 * addresses and close records into text. Ids go from secret seed to public key to lowercase hex
 * and back, and malformed text yields an empty optional instead of an error. The socket address
 * formatter and parser agree on brackets around IPv6, so what one writes the other can split at
 * the right colon.
 */
#include "quic/types.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>

#include "base/hex.hpp"

namespace orv::quic {

EndpointId endpoint_id_of(const SecretKey& secret) {
  EndpointId pk{};
  // libsodium's expanded secret key holds the seed as well as the public key, so this stack copy
  // is wiped before returning.
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), secret.data());
  sodium_memzero(sk.data(), sk.size());
  return pk;
}

bool is_valid_endpoint_id(const EndpointId& id) { return crypto_core_ed25519_is_valid_point(id.data()) == 1; }

std::string id_hex(const EndpointId& id) { return base::hex_encode(id); }

std::optional<EndpointId> id_from_hex(std::string_view hex) {
  // Ids are written in lowercase only; an uppercase digit names no endpoint.
  if (hex.size() != 64 || !base::is_lower_hex(hex)) return std::nullopt;
  EndpointId id{};
  if (!base::hex_decode_into(hex, id).ok()) return std::nullopt;
  return id;
}

namespace {
bool same_addr(const TransportAddr& a, const TransportAddr& b) {
  // Comparing the alternatives first matters: std::get throws when the variant holds a different
  // one.
  if (a.index() != b.index()) return false;
  if (auto* ip = std::get_if<IpAddr>(&a)) return *ip == std::get<IpAddr>(b);
  if (auto* r = std::get_if<RelayUrl>(&a)) return *r == std::get<RelayUrl>(b);
  return std::get<CustomAddr>(a) == std::get<CustomAddr>(b);
}
}  // namespace

void EndpointAddr::add(TransportAddr addr) {
  // A linear scan keeps the first occurrence and its position; adding an equal address again
  // changes nothing.
  for (const auto& have : addrs)
    if (same_addr(have, addr)) return;
  addrs.push_back(std::move(addr));
}

std::vector<IpAddr> EndpointAddr::ip_addrs() const {
  std::vector<IpAddr> out;
  for (const auto& a : addrs)
    if (auto* ip = std::get_if<IpAddr>(&a)) out.push_back(*ip);
  return out;
}

std::string ip_addr_text(const IpAddr& addr) {
  auto ip = addr.address();
  std::string port = std::to_string(addr.port());
  if (ip.is_v6()) return "[" + ip.to_string() + "]:" + port;
  return ip.to_string() + ":" + port;
}

std::optional<IpAddr> parse_ip_addr(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // For "[::1]:443", close is 4, so the host is "::1" and the port text starts at index 6.
    // "[::1]" alone stops here for lack of a port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // Unbracketed IPv6 is ambiguous: "::1:80" would split into "::1" and "80", so a colon left in
    // the host is refused.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars stops at the first non-digit, so "80x" is caught by the end pointer, and "70000" by
  // the range check.
  if (port.empty() || ec != std::errc{} || ptr != port.data() + port.size() || p > 65535) return std::nullopt;
  asio::error_code err;
  auto ip = asio::ip::make_address(std::string(host), err);
  if (err) return std::nullopt;
  bool bracketed = !text.empty() && text.front() == '[';
  if (ip.is_v6() != bracketed) return std::nullopt;
  return IpAddr(ip, static_cast<std::uint16_t>(p));
}

BindAddrs BindAddrs::wildcard(std::uint16_t port) {
  return BindAddrs{{IpAddr(asio::ip::address_v4::any(), port), IpAddr(asio::ip::address_v6::any(), port)}};
}

BindAddrs BindAddrs::loopback() {
  return BindAddrs{
      {IpAddr(asio::ip::address_v4::loopback(), 0), IpAddr(asio::ip::address_v6::loopback(), 0)}};
}

std::string CloseInfo::message() const {
  auto with_reason = [&](std::string head) {
    head += std::to_string(code);
    if (!reason.empty()) head += " (" + reason + ")";
    return head;
  };
  switch (kind) {
    case Kind::LocallyClosed:
      return with_reason("closed locally: ");
    case Kind::ApplicationClose:
      return with_reason("closed by peer: ");
    case Kind::TransportError:
      // A reason replaces the numeric code here, whereas the two close kinds above show both.
      return reason.empty() ? "connection lost: transport error " + std::to_string(code)
                            : "connection lost: " + reason;
    case Kind::TimedOut:
      return reason.empty() ? std::string("timed out") : reason;
    case Kind::EndpointClosed:
      return "endpoint closed";
  }
  return "closed";
}

}  // namespace orv::quic
