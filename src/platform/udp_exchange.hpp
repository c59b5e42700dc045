#pragma once
// One request and its reply over UDP with a named host, for the clock check against a time
// server: resolution, the socket and the wait all stay here.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/bytes.hpp"

namespace orv::platform {

// Resolves `host` and `port` (the resolver's first answer), sends `request` from a new socket
// of that address's family and waits at most `timeout` for a datagram from exactly that
// address; others arriving on the port are skipped. The reply is cut to `reply_max` bytes.
// Nothing on any failure or when the time runs out.
std::optional<base::Bytes> udp_exchange(const std::string& host, const std::string& port,
                                        base::ByteView request, std::size_t reply_max,
                                        std::chrono::milliseconds timeout);

}  // namespace orv::platform
