#pragma once
// The byte stream a ceremony runs on: one bidirectional stream whose send half can be
// finished. The QUIC streams and the in-memory duplex pipe both fit through small adapters.

#include <asio/awaitable.hpp>
#include <concepts>
#include <cstddef>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace orv::net::pairing {

template <class S>
concept PairStream = requires(S& s, base::ByteView bytes, std::size_t n) {
  { s.write_all(bytes) } -> std::same_as<asio::awaitable<base::Status>>;
  { s.read_exact(n) } -> std::same_as<asio::awaitable<base::Result<base::Bytes>>>;
  { s.finish() } -> std::same_as<asio::awaitable<base::Status>>;
};

}  // namespace orv::net::pairing
