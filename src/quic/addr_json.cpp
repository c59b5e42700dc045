/*
 * Turns endpoint addresses into JSON and back, and into a debug text. Each transport address is an
 * object whose single key names its kind, and the reader accepts just the kinds the writer
 * produces. Text is first parsed with a watch for repeated keys, which a finished JSON value can
 * no longer show, and then takes the same checks as a value parsed elsewhere. Bad input comes back
 * as an invalid-data error whose message says what was wrong.
 */
#include "quic/addr_json.hpp"

#include <set>
#include <string>
#include <vector>

namespace orv::quic {

using base::Error;
using nlohmann::ordered_json;

ordered_json addr_to_json(const EndpointAddr& addr) {
  ordered_json out = ordered_json::object();
  out["id"] = id_hex(addr.id);
  ordered_json list = ordered_json::array();
  for (const auto& a : addr.addrs) {
    ordered_json entry = ordered_json::object();
    if (auto* ip = std::get_if<IpAddr>(&a)) {
      entry["Ip"] = ip_addr_text(*ip);
    } else if (auto* relay = std::get_if<RelayUrl>(&a)) {
      entry["Relay"] = relay->url;
    } else {
      // Neither test above matched, so this must be the custom kind; std::get would throw if the
      // variant held anything else.
      const auto& custom = std::get<CustomAddr>(a);
      ordered_json c = ordered_json::object();
      c["id"] = custom.id;
      c["data"] = custom.data;
      entry["Custom"] = std::move(c);
    }
    list.push_back(std::move(entry));
  }
  out["addrs"] = std::move(list);
  return out;
}

namespace {

Error bad(std::string message) { return base::invalid_data(std::move(message)); }

base::Result<TransportAddr> transport_from_json(const ordered_json& v) {
  if (!v.is_object()) return bad("invalid type: expected a transport address object");
  // This also refuses an empty object, so begin() below always refers to the one entry.
  if (v.size() != 1) return bad("invalid transport address: expected an object with exactly one key");
  const std::string name = v.begin().key();
  const auto& body = v.begin().value();
  if (name == "Ip") {
    if (!body.is_string()) return bad("invalid type for `Ip`: expected a socket address string");
    auto ip = parse_ip_addr(body.get<std::string>());
    if (!ip) return bad("invalid socket address syntax: " + body.get<std::string>());
    return TransportAddr(*ip);
  }
  if (name == "Relay") {
    if (!body.is_string()) return bad("invalid type for `Relay`: expected a URL string");
    // The URL is taken as it stands; only its being a string is checked here.
    return TransportAddr(RelayUrl{body.get<std::string>()});
  }
  if (name == "Custom") {
    if (!body.is_object()) return bad("invalid type for `Custom`: expected an object");
    if (!body.contains("id")) return bad("missing field `id`");
    if (!body.contains("data")) return bad("missing field `data`");
    const auto& id = body["id"];
    // The parser marks integers without a minus sign as unsigned, so -1 and 1.0 are refused here
    // instead of being converted silently by get. A value built in code from a signed integer is
    // refused too.
    if (!id.is_number_unsigned()) return bad("invalid type for `Custom.id`: expected an unsigned integer");
    const auto& data = body["data"];
    if (!data.is_array()) return bad("invalid type for `Custom.data`: expected an array of bytes");
    CustomAddr custom;
    custom.id = id.get<std::uint64_t>();
    for (const auto& b : data) {
      // The array [1, 255] gives two bytes; 256, -1 or "1" fails the whole address. The type is
      // tested first, since get would throw on a string.
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
        return bad("invalid value in `Custom.data`: expected a byte");
      custom.data.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
    return TransportAddr(std::move(custom));
  }
  return bad("unknown variant `" + name + "`, expected one of `Relay`, `Ip`, `Custom`");
}

}  // namespace

base::Result<EndpointAddr> addr_from_json(const ordered_json& value) {
  if (!value.is_object()) return bad("invalid type: expected an endpoint address object");
  // Presence has to be settled before value["id"]: on a const object, operator[] with a missing
  // key is undefined. Keys other than these two are ignored.
  if (!value.contains("id")) return bad("missing field `id`");
  if (!value.contains("addrs")) return bad("missing field `addrs`");
  const auto& id = value["id"];
  if (!id.is_string()) return bad("invalid type for `id`: expected a hex string");
  auto parsed = id_from_hex(id.get<std::string>());
  if (!parsed) return bad("invalid endpoint id: expected 64 lowercase hex characters");
  // Well-formed hex is not enough, as some 32-byte values are no public key.
  if (!is_valid_endpoint_id(*parsed)) return bad("invalid endpoint id: not an ed25519 public key");
  const auto& addrs = value["addrs"];
  if (!addrs.is_array()) return bad("invalid type for `addrs`: expected an array");
  EndpointAddr out;
  out.id = *parsed;
  for (const auto& entry : addrs) {
    auto t = transport_from_json(entry);
    // One bad entry fails the whole address; no partial result is returned.
    if (!t) return std::move(t).error();
    out.add(std::move(t).value());
  }
  return out;
}

base::Result<EndpointAddr> addr_from_json_text(std::string_view text) {
  // One set of seen keys for each object still open, innermost last. A name may therefore recur in
  // different objects: in [{"Ip": ...}, {"Ip": ...}] each entry starts with an empty set, while
  // {"id": ..., "id": ...} finds the second key already present.
  std::vector<std::set<std::string>> open;
  std::string duplicate;
  auto callback = [&](int, ordered_json::parse_event_t event, ordered_json& parsed) {
    using E = ordered_json::parse_event_t;
    if (event == E::object_start) {
      open.emplace_back();
    } else if (event == E::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (event == E::key && !open.empty() && parsed.is_string()) {
      // insert reports false for a key already in the set. Only the first repeated key is
      // remembered, for the message.
      if (!open.back().insert(parsed.get<std::string>()).second && duplicate.empty())
        duplicate = parsed.get<std::string>();
    }
    // Returning false would make the parser drop the element; the callback only watches.
    return true;
  };
  ordered_json value;
  // The parser reports syntax errors by throwing; they are turned into an ordinary error here.
  try {
    value = ordered_json::parse(text.begin(), text.end(), callback);
  } catch (const std::exception& e) {
    return bad(e.what());
  }
  // The parser accepts repeated keys and keeps a single value for them, so without this test one
  // of the values would vanish unnoticed.
  if (!duplicate.empty()) return bad("duplicate field `" + duplicate + "`");
  return addr_from_json(value);
}

std::string addr_debug(const EndpointAddr& addr) {
  std::string out = "EndpointAddr { id: " + id_hex(addr.id) + ", addrs: {";
  bool first = true;
  for (const auto& a : addr.addrs) {
    if (!first) out += ", ";
    first = false;
    if (auto* ip = std::get_if<IpAddr>(&a)) {
      out += "Ip(" + ip_addr_text(*ip) + ")";
    } else if (auto* relay = std::get_if<RelayUrl>(&a)) {
      out += "Relay(" + relay->url + ")";
    } else {
      // Only the id is shown, so custom addresses that differ just in their data print alike.
      out += "Custom(" + std::to_string(std::get<CustomAddr>(a).id) + ")";
    }
  }
  return out + "} }";
}

}  // namespace orv::quic
