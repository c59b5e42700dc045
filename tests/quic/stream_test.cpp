// Streams: bulk transfer, chunk boundaries, finish, exact and bounded reads, reset and
// stop-sending on dropped halves, stream credit, writes taken without waiting for the peer.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "quic_fixture.hpp"

namespace orv::quic {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;
using base::Bytes;

// The i / 7 term shifts the sequence every seven bytes, so it repeats after 1792 bytes and not
// after 256: b[0] is 0, but b[256] is 36. Data moved by 256 bytes thus shows as wrong content.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + i / 7) & 0xff);
  return b;
}

// as_tuple turns a cancelled wait into an error code instead of an exception, so the result is
// true when the sleep ran in full and false when it was cut short.
asio::awaitable<bool> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

TEST(QuicStream, BulkTransferKeepsContentAndChunkLimit) {
  Conns c;
  const Bytes data = pattern(4 << 20);
  // These lambdas are coroutines that capture by reference: their frames refer back to the lambda
  // object and to the test's locals. Both must outlive the run, which holds because the lambdas
  // are named and rt.run blocks until the coroutine is done.
  auto sender = [&]() -> asio::awaitable<base::Status> {
    auto bi = co_await c.client.open_bi();
    if (!bi) co_return std::move(bi).error();
    // 4 MiB is no multiple of 300000, so the loop makes 13 full writes and a last one of 294304
    // bytes.
    for (std::size_t off = 0; off < data.size(); off += 300000) {
      std::size_t n = std::min<std::size_t>(300000, data.size() - off);
      auto st = co_await bi->send.write_all(base::ByteView(data.data() + off, n));
      if (!st) co_return st;
    }
    co_return co_await bi->send.finish();
  };
  auto receiver = [&]() -> asio::awaitable<base::Result<Bytes>> {
    auto bi = co_await c.server.accept_bi();
    if (!bi) co_return std::move(bi).error();
    Bytes got;
    for (;;) {
      auto chunk = co_await bi->recv.read_chunk(16384);
      if (!chunk) co_return std::move(chunk).error();
      // A read has three outcomes: a failed result, an empty optional at the end of the stream, or
      // a chunk, which must hold 1 to 16384 bytes.
      if (!*chunk) break;
      if ((*chunk)->size() > 16384 || (*chunk)->empty()) co_return base::other_error("bad chunk size");
      got.insert(got.end(), (*chunk)->begin(), (*chunk)->end());
    }
    co_return got;
  };
  auto run = [&]() -> asio::awaitable<std::tuple<base::Status, base::Result<Bytes>>> {
    co_return co_await (sender() && receiver());
  };
  auto [sent, got] = c.rt.run(run());
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_TRUE(*got == data);
  EXPECT_GT(c.client.rtt().count(), 0);
}

TEST(QuicStream, SeparateWritesArriveAsSeparateChunks) {
  Conns c;
  auto run = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto bi = co_await c.client.open_bi();
    if (!bi) co_return out;
    auto hello = base::to_bytes("alpha");
    auto world = base::to_bytes("beta");
    if (!co_await bi->send.write_all(hello)) co_return out;
    auto peer = co_await c.server.accept_bi();
    if (!peer) co_return out;
    if (!co_await bi->send.write_all(world)) co_return out;
    if (!co_await bi->send.finish()) co_return out;
    // The limit of 1000 is far above the 9 bytes sent, so it is not what divides them; the
    // boundary comes from the two writes.
    for (;;) {
      auto chunk = co_await peer->recv.read_chunk(1000);
      if (!chunk || !*chunk) break;
      out.emplace_back(base::as_text(**chunk));
    }
    co_return out;
  };
  auto chunks = c.rt.run(run());
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], "alpha");
  EXPECT_EQ(chunks[1], "beta");
}

// Three rounds, each on a new stream of ten bytes, fill seven slots: the first adds three, the
// others two each. The result of the second finish opens each round, at slots 0, 3 and 5. An early
// return leaves fewer slots, which the size check catches.
TEST(QuicStream, ExactAndBoundedReads) {
  Conns c;
  auto run = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) {
      auto bi = co_await c.client.open_bi();
      if (!bi) co_return out;
      auto ten = base::to_bytes("0123456789");
      (void)co_await bi->send.write_all(ten);
      (void)co_await bi->send.finish();
      auto twice = co_await bi->send.finish();
      out.push_back(twice ? "finish twice ok" : twice.error().message);
      auto peer = co_await c.server.accept_bi();
      if (!peer) co_return out;
      if (i == 0) {
        auto r = co_await peer->recv.read_exact(4);
        out.push_back(r ? std::string(base::as_text(*r)) : r.error().message);
        // Six bytes are left after the first read, so asking for 20 meets the end and must fail
        // rather than return a short result.
        auto rest = co_await peer->recv.read_exact(20);
        out.push_back(rest                                                  ? "exact ok"
                      : rest.error().kind == base::ErrorKind::UnexpectedEnd ? "unexpected_end"
                                                                            : "other");
      } else if (i == 1) {
        auto r = co_await peer->recv.read_to_end(5);
        out.push_back(r ? "to_end ok" : r.error().message);
      } else {
        // The limit is inclusive: ten bytes fit a limit of 10, while in the round before they
        // exceed 5.
        auto r = co_await peer->recv.read_to_end(10);
        out.push_back(r ? std::string(base::as_text(*r)) : r.error().message);
      }
    }
    co_return out;
  };
  auto out = c.rt.run(run());
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[0], "stream already finished");
  EXPECT_EQ(out[1], "0123");
  EXPECT_EQ(out[2], "unexpected_end");
  EXPECT_EQ(out[4], "stream longer than the limit of 5 bytes");
  EXPECT_EQ(out[6], "0123456789");
}

TEST(QuicStream, DroppedSendHalfResetsStream) {
  Conns c;
  auto run = [&]() -> asio::awaitable<std::string> {
    auto bi = co_await c.client.open_bi();
    if (!bi) co_return "open failed";
    auto x = base::to_bytes("x");
    if (!co_await bi->send.write_all(x)) co_return "write failed";
    { auto dropped = std::move(bi->send); }
    auto peer = co_await c.server.accept_bi();
    if (!peer) co_return "accept failed";
    // The byte already written may still be delivered before the reset is seen, so a chunk is no
    // failure and the loop reads again. A clean end would be one, because the reader would take a
    // cut-off stream for a whole one.
    for (int i = 0; i < 10; ++i) {
      auto chunk = co_await peer->recv.read_chunk(100);
      if (!chunk) co_return chunk.error().message;
      if (!*chunk) co_return "clean end";
    }
    co_return "no end";
  };
  auto what = c.rt.run(run());
  EXPECT_NE(what.find("reset by peer"), std::string::npos) << what;
}

TEST(QuicStream, DroppedRecvHalfStopsPeer) {
  Conns c;
  auto run = [&]() -> asio::awaitable<std::string> {
    auto bi = co_await c.client.open_bi();
    if (!bi) co_return "open failed";
    auto x = base::to_bytes("x");
    if (!co_await bi->send.write_all(x)) co_return "write failed";
    auto peer = co_await c.server.accept_bi();
    if (!peer) co_return "accept failed";
    { auto dropped = std::move(peer->recv); }
    // The stop takes time to travel, so the first writes may still succeed. The sleeps leave the
    // strand free meanwhile and give the stop at least a second, 200 times 5 ms.
    for (int i = 0; i < 200; ++i) {
      auto st = co_await bi->send.write_all(x);
      if (!st) co_return st.error().message;
      co_await sleep_ms(5);
    }
    co_return "never stopped";
  };
  auto what = c.rt.run(run());
  EXPECT_NE(what.find("stopped by peer"), std::string::npos) << what;
}

TEST(QuicStream, StreamCreditIsExtendedAsStreamsClose) {
  auto server_cfg = loopback_config();
  // One stream at a time: the second and third open_bi can succeed only if the server grants new
  // credit after the stream before has ended.
  server_cfg.transport.max_bidi_streams = 1;
  Conns c(std::move(server_cfg));
  auto run = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) {
      auto bi = co_await c.client.open_bi();
      if (!bi) co_return out.push_back(bi.error().message), out;
      auto x = base::to_bytes("ping");
      (void)co_await bi->send.write_all(x);
      (void)co_await bi->send.finish();
      auto peer = co_await c.server.accept_bi();
      if (!peer) co_return out;
      auto got = co_await peer->recv.read_to_end(100);
      (void)co_await peer->send.finish();
      // A stream is closed when both directions are done, so the server finishes a sending half it
      // never wrote to, and the client reads up to that end before it opens the next stream.
      auto end = co_await bi->recv.read_to_end(100);
      out.push_back(got && end ? std::string(base::as_text(*got)) : "failed");
    }
    co_return out;
  };
  auto out = c.rt.run(run());
  ASSERT_EQ(out.size(), 3u);
  for (auto& s : out) EXPECT_EQ(s, "ping");
}

// A reader that does not read holds its window's worth of bytes unconsumed; writes that wait
// for acknowledgements stall there, writes taken without waiting go on until the sender holds
// a window of unacknowledged bytes too. A write given up while it waits for room leaves
// nothing behind, and the writes after it arrive whole, in order, in frames of their own.
TEST(QuicStream, QueuedWritesDoNotWaitForThePeer) {
  constexpr std::size_t PIECE = 1 << 20;
  constexpr int TAKEN = 16;  // two windows: taken whatever the reader does
  Conns c;
  // Each write is filled with its own number, so the reader can tell from the bytes which write
  // they belong to.
  auto fill = [](int n) { return Bytes(PIECE, static_cast<std::uint8_t>(n)); };
  struct Seen {
    int taken = 0;
    bool held_given_up = false;
    std::string failure;
    std::vector<std::uint8_t> order;  // the fill byte of each write, as the reader saw them
    std::size_t bytes = 0;
    bool mixed = false;  // a chunk holding bytes of two writes
  };
  auto run = [&]() -> asio::awaitable<Seen> {
    Seen seen;
    auto bi = co_await c.client.open_bi();
    if (!bi) co_return seen.failure = bi.error().message, seen;
    if (auto st = co_await bi->send.write_queued(fill(1)); !st)
      co_return seen.failure = st.error().message, seen;
    auto peer = co_await c.server.accept_bi();
    if (!peer) co_return seen.failure = peer.error().message, seen;
    seen.taken = 1;
    for (int n = 2; n <= TAKEN; ++n) {
      auto st = co_await bi->send.write_queued(fill(n));
      if (!st) co_return seen.failure = st.error().message, seen;
      seen.taken = n;
    }
    // The peer has read nothing: this one cannot be taken before it reads.
    auto held = co_await (bi->send.write_queued(fill(TAKEN + 1)) || sleep_ms(200));
    seen.held_given_up = held.index() == 1;
    auto last = [&]() -> asio::awaitable<base::Status> {
      ORV_CO_TRY(co_await bi->send.write_queued(fill(TAKEN + 2)));
      co_return co_await bi->send.finish();
    };
    auto read = [&]() -> asio::awaitable<base::Status> {
      for (;;) {
        // The limit is four times the size of a write, so it cannot be what keeps two writes out
        // of one chunk.
        auto chunk = co_await peer->recv.read_chunk(4 * PIECE);
        if (!chunk) co_return std::move(chunk).error();
        if (!*chunk) co_return base::ok();
        const Bytes& b = **chunk;
        seen.bytes += b.size();
        if (std::any_of(b.begin(), b.end(), [&](std::uint8_t v) { return v != b.front(); }))
          seen.mixed = true;
        // A run of chunks with the same number makes one entry, so a write may arrive in many
        // chunks. A write whose parts were separated by another's would be listed twice and break
        // the comparison.
        if (seen.order.empty() || seen.order.back() != b.front()) seen.order.push_back(b.front());
      }
    };
    // The last write needs room that the reader makes, so both must run together; awaiting last()
    // before read() would hang until the deadline.
    auto [wrote, got] = co_await (last() && read());
    if (!wrote) seen.failure = "last write: " + wrote.error().message;
    if (!got) seen.failure = "read: " + got.error().message;
    co_return seen;
  };
  Seen seen = c.rt.run(run());
  ASSERT_EQ(seen.failure, "");
  EXPECT_EQ(seen.taken, TAKEN);
  EXPECT_TRUE(seen.held_given_up);
  EXPECT_FALSE(seen.mixed);
  std::vector<std::uint8_t> expected;
  for (int n = 1; n <= TAKEN; ++n) expected.push_back(static_cast<std::uint8_t>(n));
  // 18 follows 16 directly, since 17 was given up. The byte count below is 17 pieces, 17825792
  // bytes, so not even a part of the lost write may have arrived.
  expected.push_back(TAKEN + 2);
  EXPECT_EQ(seen.order, expected);
  EXPECT_EQ(seen.bytes, (TAKEN + 1) * PIECE);
}

// Bytes taken without waiting but never delivered make a later write and the end fail.
TEST(QuicStream, QueuedWriteFailureShowsInTheNextWriteAndTheEnd) {
  Conns c;
  auto run = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto bi = co_await c.client.open_bi();
    if (!bi) co_return out;
    auto x = base::to_bytes("x");
    // Bytes(x) passes a copy, because x is written again in the loop.
    if (!co_await bi->send.write_queued(Bytes(x))) co_return out;
    auto peer = co_await c.server.accept_bi();
    if (!peer) co_return out;
    peer->recv.stop(9);
    // The peer's stop arrives some time later; until then the writes are taken.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto st = co_await bi->send.write_queued(Bytes(x));
      if (!st) {
        out.push_back(st.error().message);
        break;
      }
      co_await sleep_ms(5);
    }
    // The failure has to stay with the stream: finish must report the same error as the failed
    // write and not an end that the peer never got.
    auto end = co_await bi->send.finish();
    out.push_back(end ? "finished" : end.error().message);
    co_return out;
  };
  auto out = c.rt.run(run());
  // A single entry would mean that the loop ran out of time without a failed write.
  ASSERT_EQ(out.size(), 2u);
  // Found by the peer's STOP_SENDING ("(code 9)") or by the next packet written on the stream.
  EXPECT_EQ(out[0].rfind("stream stopped by peer", 0), 0u) << out[0];
  EXPECT_EQ(out[1], out[0]);
}

}  // namespace
}  // namespace orv::quic
