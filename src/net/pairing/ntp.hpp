#pragma once
// The ceremony clock: the system clock corrected by an offset learned from one SNTP query and
// cached for the whole process. The operating system's clock is never changed; only pairing
// reads this clock, so two machines with skewed clocks still agree on the code's time step.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"

namespace orv::net::pairing {

inline constexpr std::uint64_t NTP_UNIX_EPOCH_DELTA = 2208988800;  // 1900 -> 1970
inline constexpr std::chrono::seconds NTP_CACHE_LIFETIME{900};
inline constexpr std::chrono::milliseconds NTP_SERVER_TIMEOUT{1500};

// The process-wide switch of the time query (on at start). Hosts bound to loopback only turn
// it off: they have nobody to pair with off the machine.
void set_ntp_enabled(bool on);
bool ntp_enabled();

// The transmit time of an SNTP reply as Unix seconds; none for a reply shorter than 44 bytes
// or a zero (unsynchronised) timestamp. Seconds with the top bit clear belong to the era
// that starts in 2036, so the clock keeps working after the 32-bit counter wraps.
std::optional<std::uint64_t> parse_sntp_reply(base::ByteView reply);

// One request to "host:port" and its reply within `timeout`. Datagrams from any other address
// or port are ignored while waiting. Every failure is silently no answer.
std::optional<std::uint64_t> sntp_query(std::string_view server, std::chrono::milliseconds timeout);

std::uint64_t system_unix_secs();

// Server time minus system time, from ORV_NTP_SERVER ("off", one "host:port", or unset for
// the two defaults tried in turn); none when off, disabled or nobody answered.
std::optional<std::int64_t> query_ntp_offset();

// The cache behind ceremony_clock_offset, exposed so its refresh rule can be exercised with a
// fake clock and query.
struct NtpOffsetCache {
  std::mutex mu;
  std::int64_t offset = 0;
  std::optional<std::chrono::steady_clock::time_point> fetched_at;
};
std::int64_t cached_offset(NtpOffsetCache& cache, std::chrono::steady_clock::time_point now,
                           const std::function<std::optional<std::int64_t>()>& query);

// The process-wide cached offset; refreshes (blocking, up to 1.5 s per server) at most once
// per 900 s and prints one notice line when the new offset is not zero.
std::int64_t ceremony_clock_offset();
// System seconds plus the offset, saturating at 0 and at the u64 maximum.
std::uint64_t ceremony_now();

}  // namespace orv::net::pairing
