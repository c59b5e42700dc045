/*
 * Keeps the offset between network time and the system clock that the pairing ceremony uses. A
 * refresh thread asks the configured servers in turn, checks each reply and stores the resulting
 * offset in a process-wide cache behind a lock. Readers add the cached offset to the system time
 * and never wait for the query. The first query has to be requested through start_ntp_refresh;
 * after that, a corrected CeremonyClock renews a stale offset by itself.
 */
#include "net/pairing/ntp.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/diag.hpp"
#include "base/mutex.hpp"
#include "base/thread_safety.hpp"
#include "base/utf8.hpp"
#include "net/mesh/byte_cursor.hpp"
#include "platform/env.hpp"
#include "platform/udp_exchange.hpp"

namespace orv::net::pairing {

namespace {

// Relaxed order is enough because the flag stands alone and publishes no other data.
std::atomic<bool> g_ntp_enabled{true};

constexpr std::size_t PACKET_LEN = 48;
// The transmit seconds occupy bytes 40 to 43, so 44 bytes suffice; the fraction after them is not
// read.
constexpr std::size_t MIN_REPLY_LEN = 44;
constexpr std::uint8_t REQUEST_FIRST_BYTE = 0x23;  // LI 0, version 4, mode 3 (client)
constexpr std::uint8_t SERVER_MODE = 4;
constexpr std::uint8_t LEAP_ALARM = 3;
constexpr std::uint8_t MAX_STRATUM = 15;

constexpr const char* DEFAULT_SERVERS[] = {"time.cloudflare.com:123", "pool.ntp.org:123"};

// "host:port", "[v6]:port"; none when there is no port.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view server) {
  // The last colon separates the port, so the colons inside a bracketed IPv6 address stay in the
  // host: "[::1]:123" gives "::1" and "123".
  const auto colon = server.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == server.size()) return std::nullopt;
  std::string_view host = server.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  return std::make_pair(std::string(host), std::string(server.substr(colon + 1)));
}

}  // namespace

void set_ntp_enabled(bool on) { g_ntp_enabled.store(on, std::memory_order_relaxed); }
bool ntp_enabled() { return g_ntp_enabled.load(std::memory_order_relaxed); }

std::optional<std::uint64_t> parse_sntp_reply(base::ByteView reply) {
  // This test must stay first, since the code below reads up to reply[43].
  if (reply.size() < MIN_REPLY_LEN) return std::nullopt;
  // The first byte holds the leap indicator in its top two bits, the version in the next three and
  // the mode in the low three: 0x24 is leap 0, version 4, mode 4 and passes, while 0xE4 has leap 3
  // and is refused.
  const std::uint8_t leap = reply[0] >> 6;
  const std::uint8_t mode = reply[0] & 0x07;
  const std::uint8_t stratum = reply[1];
  if (mode != SERVER_MODE || leap == LEAP_ALARM || stratum < 1 || stratum > MAX_STRATUM) return std::nullopt;
  const std::uint32_t secs =
      (static_cast<std::uint32_t>(reply[40]) << 24) | (static_cast<std::uint32_t>(reply[41]) << 16) |
      (static_cast<std::uint32_t>(reply[42]) << 8) | static_cast<std::uint32_t>(reply[43]);
  if (secs == 0) return std::nullopt;
  // Era 0 (1900-2036) has the top bit set for every date after 1968; with it clear the
  // counter has wrapped into era 1 (2036-2104).
  if ((secs & 0x80000000u) == 0) return std::uint64_t{secs} + (std::uint64_t{1} << 32) - NTP_UNIX_EPOCH_DELTA;
  // Values from 2147483648 to 2208988799 lie before 1970 and would wrap below zero in the
  // subtraction; 2208988800 itself gives 0.
  if (secs < NTP_UNIX_EPOCH_DELTA) return std::nullopt;
  return std::uint64_t{secs} - NTP_UNIX_EPOCH_DELTA;
}

std::optional<std::uint64_t> sntp_query(std::string_view server, std::chrono::milliseconds timeout) {
  const auto parts = split_host_port(server);
  if (!parts) return std::nullopt;
  std::array<std::uint8_t, PACKET_LEN> request{};
  request[0] = REQUEST_FIRST_BYTE;
  auto reply = platform::udp_exchange(parts->first, parts->second, request, PACKET_LEN, timeout);
  if (!reply) return std::nullopt;
  return parse_sntp_reply(*reply);
}

std::uint64_t system_unix_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 reads as 0; a plain cast would turn the negative count into a huge
  // one.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

base::DiagLine ntp_offset_refused_line(std::string_view server, std::int64_t offset) {
  return {"NTP_OFFSET_REFUSED: ",
          std::string(server) + " is " + std::to_string(offset) + "s off this machine's clock, beyond " +
              std::to_string(NTP_MAX_OFFSET.count()) + "s either way; its time is not used"};
}

std::optional<std::int64_t> query_ntp_offset() {
  if (!ntp_enabled()) return std::nullopt;
  std::vector<std::string> servers;
  const auto value = platform::env_raw("ORV_NTP_SERVER");
  if (value && *value == "off") return std::nullopt;
  // A value that is not text counts as unset.
  if (value && base::is_valid_utf8(*value)) {
    servers.push_back(*value);
  } else {
    servers.assign(std::begin(DEFAULT_SERVERS), std::end(DEFAULT_SERVERS));
  }
  for (const auto& server : servers) {
    const auto secs = sntp_query(server, NTP_SERVER_TIMEOUT);
    if (!secs) continue;
    // Read after the reply has arrived, so that the time spent waiting for it is not counted as an
    // offset.
    const std::uint64_t sys = system_unix_secs();
    const std::uint64_t clamp = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The smaller value is always subtracted from the larger, since both are unsigned, and the
    // clamp makes the result fit a signed 64-bit number before the sign is applied. A server at
    // 1000 against a system at 1030 gives -30.
    const std::int64_t offset = *secs >= sys ? static_cast<std::int64_t>(std::min(*secs - sys, clamp))
                                             : -static_cast<std::int64_t>(std::min(sys - *secs, clamp));
    // Exactly 86400 seconds either way is still accepted; 86401 is refused.
    if (offset > NTP_MAX_OFFSET.count() || offset < -NTP_MAX_OFFSET.count()) {
      base::diag_line(ntp_offset_refused_line(server, offset));
      continue;
    }
    return offset;
  }
  return std::nullopt;
}

std::int64_t cached_offset(NtpOffsetCache& cache, std::chrono::steady_clock::time_point now,
                           const std::function<std::optional<std::int64_t>()>& query) {
  // The lock is taken twice, here and to store the result, with the query between them. A second
  // caller in that gap finds the period marked as fetched and gets the previous offset, 0 if there
  // was none.
  const auto fresh = cache.with([&](NtpCacheState& state) -> std::optional<std::int64_t> {
    if (state.fetched_at && now - *state.fetched_at < NTP_CACHE_LIFETIME) return state.offset;
    // Marked before querying, so one refresh serves every reader of this period.
    state.fetched_at = now;
    return std::nullopt;
  });
  if (fresh) return *fresh;
  // No answer counts as an offset of 0, which replaces the cached one and stands until the next
  // refresh.
  const std::int64_t offset = query().value_or(0);
  cache.with([&](NtpCacheState& state) { state.offset = offset; });
  if (offset != 0) {
    base::diag_line("NTP_TOTP_OFFSET: ", "ceremony clock corrected by " + std::to_string(offset) +
                                             "s (system clock skewed; OS clock untouched)");
  }
  return offset;
}

namespace {

NtpOffsetCache& process_cache() {
  static NtpOffsetCache cache;
  return cache;
}

// Owns the refresh thread; joins it when the next refresh starts and at exit.
class NtpRefresher {
 public:
  ~NtpRefresher() { wait(); }

  void start() EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    if (running_) return;
    const bool fresh = process_cache().with([](NtpCacheState& state) {
      return state.fetched_at && std::chrono::steady_clock::now() - *state.fetched_at < NTP_CACHE_LIFETIME;
    });
    if (fresh) return;
    // With running_ false the earlier thread has already released mutex_ for the last time, so
    // joining it while holding the lock cannot deadlock. It has to be joined, because assigning to
    // a joinable std::thread terminates the process.
    if (thread_.joinable()) thread_.join();
    // Set before the thread exists; the thread needs mutex_ to clear it, so it cannot do so before
    // start() has returned.
    running_ = true;
    thread_ = std::thread([this] {
      (void)cached_offset(process_cache(), std::chrono::steady_clock::now(),
                          [] { return query_ntp_offset(); });
      base::MutexLock lock(mutex_);
      running_ = false;
    });
  }

  void wait() EXCLUDES(mutex_) {
    // The thread is moved out under the lock but joined without it, because it takes mutex_ at its
    // end and would otherwise never finish.
    std::thread done;
    {
      base::MutexLock lock(mutex_);
      done = std::move(thread_);
    }
    if (done.joinable()) done.join();
  }

 private:
  base::Mutex mutex_;
  bool running_ GUARDED_BY(mutex_) = false;
  std::thread thread_ GUARDED_BY(mutex_);
};

NtpRefresher& refresher() {
  // The cache is made first so that it outlives the refresher, whose destructor waits for a
  // thread that still writes to it.
  (void)process_cache();
  static NtpRefresher r;
  return r;
}

std::uint64_t add_offset(std::uint64_t sys, std::int64_t offset) {
  if (offset >= 0) {
    const auto add = static_cast<std::uint64_t>(offset);
    return sys > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max()
                                                                 : sys + add;
  }
  // Adding 1 before negating keeps the smallest 64-bit value from overflowing. An offset of -30
  // gives 29 + 1 = 30, and a system time of 10 then yields 0.
  const std::uint64_t sub = static_cast<std::uint64_t>(-(offset + 1)) + 1;
  return sys < sub ? 0 : sys - sub;
}

// An offset that was never fetched is not stale, unlike in NtpRefresher::start, so merely reading
// the clock does not send a process's first query.
bool offset_stale() {
  return process_cache().with([](NtpCacheState& state) {
    return state.fetched_at && std::chrono::steady_clock::now() - *state.fetched_at >= NTP_CACHE_LIFETIME;
  });
}

}  // namespace

void start_ntp_refresh() { refresher().start(); }
void wait_ntp_refresh() { refresher().wait(); }

std::int64_t ceremony_clock_offset() {
  return process_cache().with([](NtpCacheState& state) { return state.offset; });
}

std::uint64_t ceremony_now() { return add_offset(system_unix_secs(), ceremony_clock_offset()); }

std::uint64_t CeremonyClock::now() const {
  if (!corrected) return system_unix_secs();
  // Every reader may call this while the offset is stale, since start() returns without a new
  // thread when one is running. The value returned below normally still uses the old offset.
  if (offset_stale()) start_ntp_refresh();
  return ceremony_now();
}

}  // namespace orv::net::pairing
