/*
 * Formats a duration into the text of an exceeded bound, and wraps an unknown connection or stream
 * id in a NotFound error.
 */
#include "nethost/nethost_errors.hpp"

namespace orv::nethost {

std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms >= 1000) {
    std::string text = std::to_string(ms / 1000);
    if (auto frac = ms % 1000; frac != 0) {
      std::string digits = std::to_string(frac);
      // Zeros lost by to_string are put back before the trailing ones go: 1050 ms leaves 50,
      // padded to "050", trimmed to "05", giving "1.05s".
      digits.insert(0, 3 - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      text += "." + digits;
    }
    return text + "s";
  }
  // Zero lands here too, as "0ms".
  return std::to_string(ms) + "ms";
}

std::string op_bound_message(std::chrono::milliseconds bound) {
  return "broker QUIC op exceeded the " + duration_text(bound) +
         " bound (peer unresponsive) \u2014 failing as an ordinary per-peer error";
}

base::Error no_such_conn(std::uint64_t conn_id) {
  return base::make_error(base::ErrorKind::NotFound, "no such conn " + std::to_string(conn_id));
}

base::Error no_such_stream(std::uint64_t stream_id) {
  return base::make_error(base::ErrorKind::NotFound, "no such stream " + std::to_string(stream_id));
}

}  // namespace orv::nethost
