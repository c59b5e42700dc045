#pragma once
// Per-subnet pacing of pairing ceremonies: one ceremony at a time per subnet, and after
// failures a lock that doubles with every failure in a row, up to an hour. The limiter reads
// no clock; callers pass the ceremony clock's current second.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace orv::net::pairing {

inline constexpr std::uint64_t CEREMONY_BUSY_SECS = 60;
inline constexpr std::uint64_t MAX_BACKOFF_SECS = 3600;

struct Refusal {
  enum class Kind { Busy, RateLimited };
  Kind kind = Kind::Busy;
  std::uint64_t secs = 0;  // RateLimited only: seconds until the lock ends

  static Refusal busy() { return {Kind::Busy, 0}; }
  static Refusal rate_limited(std::uint64_t secs) { return {Kind::RateLimited, secs}; }
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

std::uint64_t backoff_secs(std::uint32_t failures);

struct RateEntry {
  std::optional<std::uint64_t> active;  // start second of the running ceremony
  std::uint64_t locked_until = 0;
  std::uint32_t failures = 0;

  // Counts one more failure and moves the lock; returns the new locked_until.
  std::uint64_t note_failure(std::uint64_t now);
  friend bool operator==(const RateEntry&, const RateEntry&) = default;
};

class RateLimiter {
 public:
  RateLimiter() = default;

  // Nothing on success (the subnet is now busy), otherwise why not.
  std::optional<Refusal> begin_ceremony(const std::string& subnet, std::uint64_t now);
  void ceremony_succeeded(const std::string& subnet);
  void ceremony_failed(const std::string& subnet, std::uint64_t now);

  const RateEntry* entry(const std::string& subnet) const;

 private:
  std::map<std::string, RateEntry> entries_;
};

}  // namespace orv::net::pairing
