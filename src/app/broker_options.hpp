#pragma once
// The command line of orv-broker:
//
//   orv-broker --socket NAME [--port P | --any-port | --loopback] [--no-address-lookup]
//
// NAME is the broker's abstract local socket; --port binds UDP port P on every interface (IPv4
// and IPv6), --any-port (the default) a port the system picks on every interface, --loopback
// the loopback interface only. --no-address-lookup leaves the local-network lookup out.

#include <string>
#include <vector>

#include "base/result.hpp"
#include "net/endpoint.hpp"

namespace orv::app {

struct BrokerOptions {
  std::string socket;
  net::BindMode bind = net::BindMode::default_sockets();
  bool no_address_lookup = false;
  bool help = false;  // --help: print the usage and serve nothing
};

extern const char* const BROKER_USAGE;

// The options of `args` (the words after the program's name). Errors are invalid input with
// a text that names the word at fault.
base::Result<BrokerOptions> parse_broker_options(const std::vector<std::string>& args);

}  // namespace orv::app
