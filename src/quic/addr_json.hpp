#pragma once
// The JSON form of an endpoint address, the form in which addresses travel between
// brokers, brains, files and peers:
//   {"id": "<64 lowercase hex>", "addrs": [{"Ip": "127.0.0.1:4433"}, {"Ip": "[::1]:4433"},
//                                          {"Relay": "https://relay.example/"},
//                                          {"Custom": {"id": 7, "data": [1, 2]}}]}
// Reading requires both keys, refuses a key given twice and an unknown variant.

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.hpp"
#include "quic/types.hpp"

namespace orv::quic {

nlohmann::ordered_json addr_to_json(const EndpointAddr& addr);
// From a parsed value (a repeated key is already gone from a parsed value; read text with
// addr_from_json_text to have it refused).
base::Result<EndpointAddr> addr_from_json(const nlohmann::ordered_json& value);
// From JSON text, refusing repeated keys at any depth.
base::Result<EndpointAddr> addr_from_json_text(std::string_view text);

// The debug form for diagnostic lines: EndpointAddr { id: <hex>, addrs: {Ip(1.2.3.4:5), ...} }
std::string addr_debug(const EndpointAddr& addr);

}  // namespace orv::quic
