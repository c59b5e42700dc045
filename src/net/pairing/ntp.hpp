#pragma once
// The ceremony clock: the system clock corrected by an offset learned from one SNTP query and
// cached for the whole process. The operating system's clock is never changed; only pairing
// reads this clock, so two machines with skewed clocks still agree on the code's time step.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/diag.hpp"
#include "base/guarded.hpp"

namespace orv::net::pairing {

inline constexpr std::uint64_t NTP_UNIX_EPOCH_DELTA = 2208988800;  // 1900 -> 1970
inline constexpr std::chrono::seconds NTP_CACHE_LIFETIME{900};
inline constexpr std::chrono::milliseconds NTP_SERVER_TIMEOUT{1500};
// A server further off than this is wrong rather than this machine: its answer is refused.
inline constexpr std::chrono::seconds NTP_MAX_OFFSET{24 * 3600};

// The process-wide switch of the time query (on at start); off, no query is ever sent.
void set_ntp_enabled(bool on);
bool ntp_enabled();

// The transmit time of an SNTP reply as Unix seconds. None for a reply shorter than 44
// bytes, one not in server mode (4), one whose leap indicator is 3 (clock not synchronised),
// one whose stratum is not 1 to 15 (0 is a kiss-of-death, 16 unsynchronised), or one with a
// zero transmit time. Seconds with the top bit clear belong to the era that starts in 2036,
// so the clock keeps working after the 32-bit counter wraps.
std::optional<std::uint64_t> parse_sntp_reply(base::ByteView reply);

// One request to "host:port" and its reply within `timeout`. Datagrams from any other address
// or port are ignored while waiting. Every failure is silently no answer.
std::optional<std::uint64_t> sntp_query(std::string_view server, std::chrono::milliseconds timeout);

std::uint64_t system_unix_secs();

// Server time minus system time, from ORV_NTP_SERVER ("off", one "host:port", or unset for
// the two defaults tried in turn); none when off, disabled or nobody answered. A server more
// than NTP_MAX_OFFSET off is refused with one line and the next one asked.
std::optional<std::int64_t> query_ntp_offset();
// The refusal line for an offset beyond NTP_MAX_OFFSET.
base::DiagLine ntp_offset_refused_line(std::string_view server, std::int64_t offset);

// The cache behind ceremony_clock_offset, exposed so its refresh rule can be exercised with a
// fake clock and query. The lock is never held while a query runs: readers get the offset
// cached so far without waiting for the network.
struct NtpCacheState {
  std::int64_t offset = 0;
  std::optional<std::chrono::steady_clock::time_point> fetched_at;
};
using NtpOffsetCache = base::Guarded<NtpCacheState>;

// Refreshes the cache when it was never fetched or is older than NTP_CACHE_LIFETIME (running
// `query` on the calling thread, printing one notice line for a non-zero offset), then
// returns the cached offset.
std::int64_t cached_offset(NtpOffsetCache& cache, std::chrono::steady_clock::time_point now,
                           const std::function<std::optional<std::int64_t>()>& query);

// Starts the process's time query on a thread of its own and returns at once; nothing
// happens while one runs or while the cached offset is fresh. Network hosts with a
// non-loopback bind call it when they start.
void start_ntp_refresh();
// Waits for a running refresh to end (tests; the process's exit does the same).
void wait_ntp_refresh();

// The process-wide cached offset, 0 until a refresh has answered. Never queries, never waits
// for one.
std::int64_t ceremony_clock_offset();
// System seconds plus the offset, saturating at 0 and at the u64 maximum.
std::uint64_t ceremony_now();

// One host's ceremony clock: corrected by the process's cached offset, or (a host bound to
// loopback only, which pairs with nobody off this machine) the bare system clock. Each host
// has its own, so a loopback host started later does not switch off another host's
// correction. A corrected clock that finds its offset stale starts a refresh in the
// background and goes on with the cached value.
struct CeremonyClock {
  bool corrected = true;
  std::uint64_t now() const;
};

}  // namespace orv::net::pairing
