#pragma once
// The errors a network host's calls return with texts of their own: the per-peer operation
// bound's, and an unknown connection or stream.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace orv::nethost {

// The operation bound's text: "10s" for 10000 ms, "1.5s", "250ms".
std::string duration_text(std::chrono::milliseconds d);
std::string op_bound_message(std::chrono::milliseconds bound);

// Races `body` against the bound; on expiry the body is abandoned where it stands and the
// bound message (kind other) is returned.
template <class T>
asio::awaitable<base::Result<T>> with_op_timeout(std::chrono::milliseconds bound,
                                                 asio::awaitable<base::Result<T>> body) {
  auto r = co_await base::with_timeout<base::Result<T>>(bound, std::move(body));
  if (!r) co_return base::other_error(op_bound_message(bound));
  co_return std::move(*r);
}

// "no such conn {}", "no such stream {}" (kind not found).
base::Error no_such_conn(std::uint64_t conn_id);
base::Error no_such_stream(std::uint64_t stream_id);

}  // namespace orv::nethost
