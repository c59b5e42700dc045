/*
 * Tests how SNTP replies are parsed, turned into a clock offset and cached, against a UDP server
 * inside the test process. A test starts a FakeSntp, hands its address to sntp_query directly or
 * to query_ntp_offset through ORV_NTP_SERVER, and compares the result with the system clock plus
 * the chosen skew. CacheRefreshRule swaps the query for a lambda and passes its time points by
 * hand, so an entry ages without waiting. The environment variable, the enabled switch and the
 * process-wide offset are shared by the whole program, so a test that changes the first two holds
 * an EnvGuard.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "net/pairing/ntp.hpp"
#include "platform/env.hpp"
#include "support/eventually.hpp"

namespace orv::net::pairing {
namespace {

// A fake SNTP server on 127.0.0.1 that answers each request the way the test asks. It runs
// on its own thread until destroyed; every wait it makes is bounded.
class FakeSntp {
 public:
  // Answer sends a full reply from the port that was asked. Short stops at 43 bytes, one before
  // the end of the transmit seconds in bytes 40 to 43. Spoof replies from a second port only;
  // SpoofThenAnswer sends a wrong time from there, then the right one from the asked port.
  enum class Mode { Answer, Short, Spoof, SpoofThenAnswer };

  // The reply's first byte (leap indicator, version, mode) and stratum; a zero transmit
  // time on request.
  struct Header {
    // Packed from the top bit as two bits of leap indicator, three of version and three of mode.
    // For example 0x1c is 00 011 100: LI 0, version 3, mode 4.
    std::uint8_t first;
    std::uint8_t stratum;
    bool zero_transmit;
  };

  // A synchronised server: LI 0, version 4, mode 4, stratum 2.
  FakeSntp(Mode mode, std::int64_t skew) : FakeSntp(mode, skew, Header{0x24, 2, false}) {}
  // The skew is in seconds, may be negative, and is added to the system clock for each reply. The
  // thread starts last because serve() reads the sockets and the other members at once.
  FakeSntp(Mode mode, std::int64_t skew, Header header) : mode_(mode), skew_(skew), header_(header) {
    sock_ = open_socket();
    spoof_ = open_socket();
    // The kernel chose the port at bind, so it has to be read back before server() can name it.
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSntp() {
    // serve() uses both descriptors, so they are closed only after the join. Its poll times out
    // after 20 ms, so an idle thread notices stop_ soon.
    stop_ = true;
    thread_.join();
    ::close(sock_);
    ::close(spoof_);
  }

  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }
  bool last_request_was_sntp() const { return good_request_.load(); }

 private:
  // sin_port stays 0, which gives each socket a free port of its own. A datagram sent from spoof_
  // therefore has a different source port from the one the client asked.
  static int open_socket() {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return s;
  }

  // Sends whole seconds only, big-endian; the fraction in bytes 44 to 47 stays zero. A reply can
  // thus lag the time it stands for by up to a second, which is why the tests below compare with a
  // tolerance.
  std::array<std::uint8_t, 48> reply_packet() const {
    std::array<std::uint8_t, 48> r{};
    r[0] = header_.first;
    r[1] = header_.stratum;
    if (header_.zero_transmit) return r;
    // The sum is made in signed arithmetic so that a negative skew moves the time back.
    const std::uint64_t unix_now =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(system_unix_secs()) + skew_);
    // Cutting the sum to 32 bits makes the seconds wrap in 2036, as they do in NTP.
    const auto ntp = static_cast<std::uint32_t>(unix_now + NTP_UNIX_EPOCH_DELTA);
    r[40] = static_cast<std::uint8_t>(ntp >> 24);
    r[41] = static_cast<std::uint8_t>(ntp >> 16);
    r[42] = static_cast<std::uint8_t>(ntp >> 8);
    r[43] = static_cast<std::uint8_t>(ntp);
    return r;
  }

  void serve() {
    while (!stop_) {
      pollfd pfd{sock_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      // Larger than the expected 48 bytes, so that an overlong request shows up as a different
      // length instead of being cut down to a matching one.
      std::array<std::uint8_t, 64> req{};
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t got =
          ::recvfrom(sock_, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (got <= 0) continue;
      // 0x23 is LI 0, version 4, mode 3, a client's request. This flag and the count are set
      // before the reply is sent, so a test that holds its answer already sees its own request
      // counted.
      good_request_ = got == 48 && req[0] == 0x23;
      ++requests_;
      const auto r = reply_packet();
      auto to = reinterpret_cast<sockaddr*>(&from);
      switch (mode_) {
        case Mode::Answer:
          ::sendto(sock_, r.data(), r.size(), 0, to, len);
          break;
        case Mode::Short:
          ::sendto(sock_, r.data(), 43, 0, to, len);
          break;
        case Mode::Spoof:
          ::sendto(spoof_, r.data(), r.size(), 0, to, len);
          break;
        case Mode::SpoofThenAnswer: {
          auto wrong = r;
          // Flips bit 24 of the seconds, moving the time by 16777216 s, about 194 days. Had the
          // client taken this datagram, the two-second window in the test would fail.
          wrong[40] ^= 0x01;
          ::sendto(spoof_, wrong.data(), wrong.size(), 0, to, len);
          // The pause lets the stray datagram reach the client first.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          ::sendto(sock_, r.data(), r.size(), 0, to, len);
          break;
        }
      }
    }
  }

  Mode mode_;
  std::int64_t skew_;
  Header header_;
  int sock_ = -1, spoof_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<bool> good_request_{false};
  std::thread thread_;
};

// Puts ORV_NTP_SERVER back to "off" whatever the test did.
struct EnvGuard {
  // Also switches queries back on, since the switch outlives the test. A destructor does this even
  // when a failed ASSERT returns early.
  ~EnvGuard() {
    platform::env_set("ORV_NTP_SERVER", "off");
    set_ntp_enabled(true);
  }
};

// Takes the raw NTP count of seconds since 1900, so a test can place a reply exactly on either
// side of the 1970 and 2036 boundaries.
std::array<std::uint8_t, 48> packet_with_secs(std::uint32_t secs) {
  std::array<std::uint8_t, 48> r{};
  r[0] = 0x24;  // a server's reply, stratum 2
  r[1] = 2;
  r[40] = static_cast<std::uint8_t>(secs >> 24);
  r[41] = static_cast<std::uint8_t>(secs >> 16);
  r[42] = static_cast<std::uint8_t>(secs >> 8);
  r[43] = static_cast<std::uint8_t>(secs);
  return r;
}

TEST(PairingNtp, ParseReply) {
  // 2208988800 is the NTP second of 1970-01-01, hence Unix time 0. The same packet cut to 43 bytes
  // lacks the last byte of the seconds, while 44 bytes are enough without the fraction.
  auto p = packet_with_secs(2208988800u);
  EXPECT_EQ(parse_sntp_reply(p), std::optional<std::uint64_t>(0));
  EXPECT_EQ(parse_sntp_reply(base::ByteView(p.data(), 43)), std::nullopt);
  EXPECT_EQ(parse_sntp_reply(base::ByteView(p.data(), 44)), std::optional<std::uint64_t>(0));
  // Zero means that no transmit time was given, so it is not read as the first second of era 1.
  EXPECT_EQ(parse_sntp_reply(packet_with_secs(0)), std::nullopt);
  EXPECT_EQ(parse_sntp_reply(packet_with_secs(2208988799u)), std::nullopt);  // before 1970
  // 3913056000 - 2208988800 = 1704067200, an ordinary date inside era 0.
  EXPECT_EQ(parse_sntp_reply(packet_with_secs(3913056000u)), std::optional<std::uint64_t>(1704067200));
  // After the 2036 wrap: NTP second 1 of era 1 is 2^32 - 2208988800 + 1.
  EXPECT_EQ(parse_sntp_reply(packet_with_secs(1)),
            std::optional<std::uint64_t>(4294967296ull - 2208988800ull + 1));
  // The last second of era 0 gives 2085978495. Second 1 of era 1, checked above, gives 2085978497;
  // the second between them would be sent as 0 and is refused.
  EXPECT_EQ(parse_sntp_reply(packet_with_secs(0xffffffffu)),
            std::optional<std::uint64_t>(4294967295ull - 2208988800ull));
}

// Only a synchronised server's reply counts: server mode, no alarm, stratum 1 to 15 and a
// transmit time.
TEST(PairingNtp, ReplyTableAgainstFakeServer) {
  struct Case {
    const char* what;
    FakeSntp::Header header;
    bool counts;
  };
  const Case cases[] = {
      {"server, stratum 2", {0x24, 2, false}, true},
      {"server, stratum 1", {0x24, 1, false}, true},
      {"server, stratum 15", {0x24, 15, false}, true},
      {"leap second announced (LI 1)", {0x64, 2, false}, true},
      {"version 3 server", {0x1c, 2, false}, true},
      {"client mode", {0x23, 2, false}, false},
      {"symmetric active mode", {0x21, 2, false}, false},
      {"broadcast mode", {0x25, 2, false}, false},
      {"alarm: clock not synchronised (LI 3)", {0xe4, 2, false}, false},
      {"kiss of death (stratum 0)", {0x24, 0, false}, false},
      {"unsynchronised (stratum 16)", {0x24, 16, false}, false},
      {"stratum 255", {0x24, 255, false}, false},
      {"zero transmit time", {0x24, 2, true}, false},
  };
  // Each row gets its own server, so the request count starts at zero and a late datagram from one
  // row cannot reach the next.
  for (const auto& c : cases) {
    FakeSntp fake(FakeSntp::Mode::Answer, 0, c.header);
    auto got = sntp_query(fake.server(), std::chrono::milliseconds(1500));
    // One request is expected for refused replies too: a reply that does not count is not followed
    // by another try.
    EXPECT_EQ(fake.requests(), 1) << c.what;
    EXPECT_EQ(got.has_value(), c.counts) << c.what;
    if (got) {
      // The reply was stamped before this reading of the clock and rounded down, so it cannot be
      // ahead; it may be up to two seconds behind.
      EXPECT_LE(*got, system_unix_secs()) << c.what;
      EXPECT_GE(*got + 2, system_unix_secs()) << c.what;
    }
  }
}

// A server a day or more away is wrong, not this machine: refused with a line, and the
// offset stays unset.
TEST(PairingNtp, OffsetBeyondADayIsRefused) {
  EnvGuard guard;
  struct Case {
    std::int64_t skew;
    bool taken;
  };
  // The limit is 86400 s. 23 hours are 82800 s and pass, 25 hours are 90000 s and do not, in both
  // directions; the last pair is ten years of 365 days.
  const Case cases[] = {{120, true},        {-3600, true},       {23 * 3600, true},  {-23 * 3600, true},
                        {25 * 3600, false}, {-25 * 3600, false}, {315360000, false}, {-315360000, false}};
  for (const auto& c : cases) {
    FakeSntp fake(FakeSntp::Mode::Answer, c.skew);
    platform::env_set("ORV_NTP_SERVER", fake.server().c_str());
    testing::internal::CaptureStderr();
    const auto offset = query_ntp_offset();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fake.requests(), 1) << c.skew;
    if (c.taken) {
      ASSERT_TRUE(offset.has_value()) << c.skew;
      EXPECT_LE(std::abs(*offset - c.skew), 2) << c.skew;
      // An accepted offset prints nothing here; the notice about a corrected clock comes from
      // cached_offset.
      EXPECT_EQ(err, "") << c.skew;
    } else {
      EXPECT_EQ(offset, std::nullopt) << c.skew;
      // The text is matched around the measured number, which can differ by a second when the
      // clock ticks during the query.
      EXPECT_NE(err.find("NTP_OFFSET_REFUSED: " + fake.server() + " is "), std::string::npos) << err;
      EXPECT_NE(err.find("beyond 86400s either way; its time is not used\n"), std::string::npos) << err;
    }
  }
}

TEST(PairingNtp, QueryAgainstFakeServer) {
  FakeSntp fake(FakeSntp::Mode::Answer, 120);
  auto got = sntp_query(fake.server(), std::chrono::seconds(10));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(fake.requests(), 1);
  EXPECT_TRUE(fake.last_request_was_sntp());
  const auto sys = system_unix_secs();
  // sys is read after the reply was stamped, so the difference may have shrunk by a tick or two.
  // The 120 s skew shows that the value came from the server and not from the local clock.
  EXPECT_GE(*got + 1, sys + 120 - 1);
}

TEST(PairingNtp, ShortReplyIsNoAnswer) {
  FakeSntp fake(FakeSntp::Mode::Short, 120);
  EXPECT_EQ(sntp_query(fake.server(), std::chrono::milliseconds(1500)), std::nullopt);
  // The fake server may read the request after the query gave up.
  EXPECT_TRUE(testsupport::eventually([&] { return fake.requests() >= 1; }));
  EXPECT_EQ(fake.requests(), 1);
}

TEST(PairingNtp, ReplyFromAnotherPortIsIgnored) {
  {
    FakeSntp fake(FakeSntp::Mode::Spoof, 120);
    // No acceptable reply ever comes, so this call uses up its whole timeout, which is kept short
    // for that reason.
    EXPECT_EQ(sntp_query(fake.server(), std::chrono::milliseconds(300)), std::nullopt);
    EXPECT_TRUE(testsupport::eventually([&] { return fake.requests() >= 1; }));
    EXPECT_EQ(fake.requests(), 1);
  }
  {
    // A stray datagram first does not hide the real answer that follows.
    FakeSntp fake(FakeSntp::Mode::SpoofThenAnswer, 0);
    auto got = sntp_query(fake.server(), std::chrono::seconds(10));
    ASSERT_TRUE(got.has_value());
    EXPECT_LE(*got, system_unix_secs());
    EXPECT_GE(*got + 2, system_unix_secs());
  }
}

TEST(PairingNtp, MalformedServerTextsAreNoAnswer) {
  EXPECT_EQ(sntp_query("OFF", std::chrono::milliseconds(100)), std::nullopt);
  EXPECT_EQ(sntp_query("", std::chrono::milliseconds(100)), std::nullopt);
  EXPECT_EQ(sntp_query("127.0.0.1:", std::chrono::milliseconds(100)), std::nullopt);
}

TEST(PairingNtp, OffAndDisabledSendNothing) {
  EnvGuard guard;
  FakeSntp fake(FakeSntp::Mode::Answer, 120);
  platform::env_set("ORV_NTP_SERVER", "off");
  EXPECT_EQ(query_ntp_offset(), std::nullopt);
  platform::env_set("ORV_NTP_SERVER", fake.server().c_str());
  set_ntp_enabled(false);
  EXPECT_EQ(query_ntp_offset(), std::nullopt);
  // The final count of 1 backs this up: a request sent by mistake would be waiting in the same
  // socket ahead of the real one and would be counted by then.
  EXPECT_EQ(fake.requests(), 0);
  set_ntp_enabled(true);
  auto offset = query_ntp_offset();
  ASSERT_TRUE(offset.has_value());
  // It is 119 when the system clock ticks between the server's stamp and the client's own reading.
  EXPECT_TRUE(*offset == 120 || *offset == 119) << *offset;
  EXPECT_EQ(fake.requests(), 1);
}

TEST(PairingNtp, CacheRefreshRule) {
  NtpOffsetCache cache;
  int queries = 0;
  auto query = [&]() -> std::optional<std::int64_t> {
    ++queries;
    return -42;
  };
  // The caller supplies the time, so fifteen minutes of ageing are simulated by adding to t0.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(cached_offset(cache, t0, query), -42);
  EXPECT_EQ(cached_offset(cache, t0 + std::chrono::seconds(10), query), -42);
  // Still fresh after 899 s; at 901 s the entry has expired and the query runs again. The notice
  // is tied to the query, so three calls print it once and the refresh prints it again even though
  // the offset is unchanged.
  EXPECT_EQ(cached_offset(cache, t0 + std::chrono::seconds(899), query), -42);
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(queries, 1);
  EXPECT_EQ(printed,
            "NTP_TOTP_OFFSET: ceremony clock corrected by -42s (system clock skewed; OS clock untouched)\n");

  testing::internal::CaptureStderr();
  EXPECT_EQ(cached_offset(cache, t0 + std::chrono::seconds(901), query), -42);
  printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(queries, 2);
  EXPECT_NE(printed.find("corrected by -42s"), std::string::npos);

  // No answer caches 0 for the lifetime, and prints nothing.
  NtpOffsetCache quiet;
  int none = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(cached_offset(quiet, t0,
                          [&]() -> std::optional<std::int64_t> {
                            ++none;
                            return std::nullopt;
                          }),
            0);
  // Five seconds later a query would yield 9. Getting 0 with the counter still at 1 shows that the
  // failed attempt was cached and this lambda did not run.
  EXPECT_EQ(cached_offset(quiet, t0 + std::chrono::seconds(5),
                          [&]() -> std::optional<std::int64_t> {
                            ++none;
                            return 9;
                          }),
            0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(none, 1);
}

// The process-wide clock: one background query, one notice line, then the cached value; a
// reader never sends a query nor waits for one.
TEST(PairingNtp, ProcessWideOffsetIsFetchedOnceInTheBackground) {
  EnvGuard guard;
  FakeSntp fake(FakeSntp::Mode::Answer, 120);
  platform::env_set("ORV_NTP_SERVER", fake.server().c_str());
  // Needs the process-wide cache to be empty. No other test in this program calls
  // start_ntp_refresh; one that did so earlier would break this check.
  EXPECT_EQ(ceremony_clock_offset(), 0);
  EXPECT_EQ(fake.requests(), 0);
  testing::internal::CaptureStderr();
  start_ntp_refresh();
  start_ntp_refresh();  // one runs already
  // The refresh runs in the background, so its result and its notice can be relied on only after
  // this wait.
  wait_ntp_refresh();
  start_ntp_refresh();  // fresh: nothing to do
  wait_ntp_refresh();
  const auto first = ceremony_clock_offset();
  const auto second = ceremony_clock_offset();
  const auto now = ceremony_now();
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(first == 120 || first == 119) << first;
  EXPECT_EQ(second, first);
  EXPECT_EQ(fake.requests(), 1);
  EXPECT_EQ(printed, "NTP_TOTP_OFFSET: ceremony clock corrected by " + std::to_string(first) +
                         "s (system clock skewed; OS clock untouched)\n");
  // The offset may be 119, and the system clock may tick once more before this comparison, which
  // leaves 118.
  EXPECT_GE(now, system_unix_secs() + 118);
  // Correction is per host: an uncorrected clock in the same process reads the system clock.
  EXPECT_GE(CeremonyClock{true}.now(), system_unix_secs() + 118);
  EXPECT_LE(CeremonyClock{false}.now(), system_unix_secs());
  EXPECT_EQ(fake.requests(), 1);
}

// A query that takes its time keeps no reader waiting: readers get the cached offset while
// it runs. The query here is held until the reader has returned; a reader that waited for it
// would only return after the query's 30 s bound.
TEST(PairingNtp, RunningQueryBlocksNoReader) {
  NtpOffsetCache cache;
  std::atomic<bool> querying{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread refresh([&] {
    (void)cached_offset(cache, std::chrono::steady_clock::now(), [&]() -> std::optional<std::int64_t> {
      querying = true;
      (void)released.wait_for(std::chrono::seconds(30));
      return 7;
    });
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The reader must arrive while the query is running; calling earlier could make it the one that
  // starts the query.
  while (!querying && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(querying);
  const auto before = std::chrono::steady_clock::now();
  // Capture begins before the release and ends after the join, so the notice for the offset 7
  // falls inside it.
  testing::internal::CaptureStderr();
  // The cache has no offset yet, so the reader gets 0. It does not run its own query either: a
  // result of 5 would show that it had.
  EXPECT_EQ(
      cached_offset(cache, std::chrono::steady_clock::now(), [] { return std::optional<std::int64_t>(5); }),
      0);
  const auto waited = std::chrono::steady_clock::now() - before;
  release.set_value();
  refresh.join();
  (void)testing::internal::GetCapturedStderr();
  EXPECT_LT(waited, std::chrono::seconds(20));
  // Read after the join, when the refresh has stored its result; 7 shows that the reader's 5 was
  // not stored.
  EXPECT_EQ(cache.with([](NtpCacheState& state) { return state.offset; }), 7);
}

}  // namespace
}  // namespace orv::net::pairing
