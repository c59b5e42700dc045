// Connections an endpoint holds until it admits them: the peer gets one stream and a window of
// 128 KiB its reader has not taken, and admission raises both to the endpoint's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <string>

#include "quic_fixture.hpp"

namespace orv::quic {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;
using base::Bytes;

// A server endpoint that holds the connections it accepts.
EndpointConfig holding_config() {
  EndpointConfig held = loopback_config();
  held.transport.admit_incoming = false;
  return held;
}

template <class T>
bool ready(std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

template <class T>
T wait_for(std::future<T>& f) {
  if (f.wait_for(testsupport::PEER_DEADLINE) != std::future_status::ready) {
    ADD_FAILURE() << "no outcome within the peer deadline";
    std::abort();
  }
  return f.get();
}

asio::awaitable<std::string> open_status(Connection conn) {
  auto bi = co_await conn.open_bi();
  co_return bi ? std::string() : bi.error().message;
}

asio::awaitable<std::string> write_status(SendStream* send, Bytes data) {
  auto st = co_await send->write_all(std::move(data));
  co_return st ? std::string() : st.error().message;
}

TEST(QuicAdmission, HeldConnectionHasOneStreamAndASmallWindowUntilAdmitted) {
  Conns c(holding_config());
  auto client_bi = c.rt.run(c.client.open_bi());
  ASSERT_TRUE(client_bi) << client_bi.error().message;
  const Bytes first(64 << 10, 1);
  ASSERT_TRUE(c.rt.run(client_bi->send.write_all(first)));
  auto server_bi = c.rt.run(c.server.accept_bi());
  ASSERT_TRUE(server_bi) << server_bi.error().message;

  // Nobody reads on the server: a megabyte cannot be taken within the held window, and the
  // second stream is not granted.
  auto second = asio::co_spawn(c.rt.strand(), open_status(c.client), asio::use_future);
  auto more =
      asio::co_spawn(c.rt.strand(), write_status(&client_bi->send, Bytes(1 << 20, 2)), asio::use_future);
  // A round trip the other way: an open the stream count allowed would have completed by now.
  const Bytes reply{'y'};
  ASSERT_TRUE(c.rt.run(server_bi->send.write_all(reply)));
  EXPECT_FALSE(ready(second));
  EXPECT_FALSE(ready(more));

  c.server.admit();
  EXPECT_EQ(wait_for(second), "");
  EXPECT_EQ(wait_for(more), "");
  // The endpoint's own stream count: many more streams open at once.
  for (int i = 0; i < 20; ++i) {
    auto bi = c.rt.run(c.client.open_bi());
    ASSERT_TRUE(bi) << bi.error().message;
    const Bytes x{'x'};
    ASSERT_TRUE(c.rt.run(bi->send.write_all(x))) << i;
  }
  // What was held back arrives whole.
  auto all = c.rt.run(server_bi->recv.read_exact(first.size() + (1 << 20)));
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_TRUE(std::equal(first.begin(), first.end(), all->begin()));
  EXPECT_TRUE(std::all_of(all->begin() + static_cast<std::ptrdiff_t>(first.size()), all->end(),
                          [](std::uint8_t b) { return b == 2; }));
}

// While held, the window moves with the reader: an exchange whose reader takes what it is sent
// carries any amount.
TEST(QuicAdmission, HeldConnectionCarriesWhatItsReaderTakes) {
  Conns c(holding_config());
  constexpr std::size_t BYTES = 4 << 20;
  auto run = [&]() -> asio::awaitable<std::tuple<std::string, std::string>> {
    auto bi = co_await c.client.open_bi();
    if (!bi) co_return std::make_tuple("open: " + bi.error().message, std::string());
    auto read = [&]() -> asio::awaitable<std::string> {
      auto peer = co_await c.server.accept_bi();
      if (!peer) co_return "accept: " + peer.error().message;
      auto got = co_await peer->recv.read_exact(BYTES);
      co_return got ? std::string() : "read: " + got.error().message;
    };
    co_return co_await (write_status(&bi->send, Bytes(BYTES, 3)) && read());
  };
  auto [wrote, read] = c.rt.run(run());
  EXPECT_EQ(wrote, "");
  EXPECT_EQ(read, "");
}

}  // namespace
}  // namespace orv::quic
