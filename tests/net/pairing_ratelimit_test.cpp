/*
 * Checks the delay that follows failed pairing attempts and the rule of one running ceremony per
 * subnet. Times are plain numbers given by the test, so hours of lockout pass at once. Most rules
 * are written as scripted histories, which run() plays step by step against a fresh RateLimiter;
 * the other tests look at the delay function and the stored entries directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/pairing/error.hpp"
#include "net/pairing/ratelimit.hpp"

namespace orv::net::pairing {
namespace {

TEST(PairingRateLimit, BackoffSeries) {
  // The index is the number of failures. From 1 on the delay is 2^(n-1), so 12 failures give 2048
  // s; 13 would give 4096 s and is held at 3600.
  const std::uint64_t expected[] = {0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 3600, 3600};
  for (std::uint32_t n = 0; n < std::size(expected); ++n) EXPECT_EQ(backoff_secs(n), expected[n]) << n;
  // Shifting a 64-bit value by 64 or more is undefined, so huge counts have to meet the cap before
  // any shift.
  EXPECT_EQ(backoff_secs(63), 3600u);
  EXPECT_EQ(backoff_secs(64), 3600u);
  EXPECT_EQ(backoff_secs(UINT32_MAX), 3600u);
}

TEST(PairingRateLimit, RefusalTexts) {
  EXPECT_EQ(pairing_refused(Refusal::busy()).message,
            "pairing refused: a pairing ceremony is already active for this subnet");
  EXPECT_EQ(pairing_refused(Refusal::rate_limited(1)).message,
            "pairing refused: pairing rate-limited — retry in 1s");
}

// One step of a scripted history against one limiter.
struct Step {
  enum Op { Begin, Fail, Succeed } op;
  std::uint64_t now;
  std::optional<Refusal> want;  // Begin only
};

// Only Begin has a result to compare; Fail and Succeed show their effect in the Begin steps after
// them.
void run(const std::vector<Step>& steps, const std::string& name) {
  RateLimiter lim;
  int i = 0;
  for (const auto& s : steps) {
    switch (s.op) {
      case Step::Begin:
        EXPECT_EQ(lim.begin_ceremony("lab", s.now), s.want) << name << " step " << i;
        break;
      case Step::Fail:
        lim.ceremony_failed("lab", s.now);
        break;
      case Step::Succeed:
        lim.ceremony_succeeded("lab");
        break;
    }
    ++i;
  }
}

TEST(PairingRateLimit, Table) {
  using R = std::optional<Refusal>;
  const R ok = std::nullopt;
  auto busy = R(Refusal::busy());
  auto wait = [](std::uint64_t s) { return R(Refusal::rate_limited(s)); };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // In "three failures" the third one, at 2000, locks for 4 s: 3 s remain at 2001, and 2004 itself
  // is free again. In "abandoned ceremony" a start at 1000 still blocks at 1059, but at 1060 it
  // counts as a failure and locks until 1061. In "clock backwards" 900 - 1000 would wrap to a huge
  // age in unsigned arithmetic, yet the ceremony must still count as running.
  const std::vector<Case> cases = {
      {"first begin", {{Step::Begin, 1000, ok}}},
      {"busy while running", {{Step::Begin, 1000, ok}, {Step::Begin, 1010, busy}}},
      {"one failure",
       {{Step::Begin, 999, ok},
        {Step::Fail, 1000, {}},
        {Step::Begin, 1000, wait(1)},
        {Step::Begin, 1001, ok}}},
      {"three failures",
       {{Step::Begin, 1990, ok},
        {Step::Fail, 1990, {}},
        {Step::Begin, 1995, ok},
        {Step::Fail, 1995, {}},
        {Step::Begin, 1999, ok},
        {Step::Fail, 2000, {}},
        {Step::Begin, 2001, wait(3)},
        {Step::Begin, 2003, wait(1)},
        {Step::Begin, 2004, ok}}},
      {"success resets",
       {{Step::Begin, 10, ok},
        {Step::Fail, 10, {}},
        {Step::Begin, 11, ok},
        {Step::Fail, 11, {}},
        {Step::Begin, 13, ok},
        {Step::Succeed, 13, {}},
        {Step::Begin, 13, ok}}},
      {"abandoned ceremony",
       {{Step::Begin, 1000, ok},
        {Step::Begin, 1059, busy},
        {Step::Begin, 1060, wait(1)},
        {Step::Begin, 1061, ok}}},
      {"clock backwards", {{Step::Begin, 1000, ok}, {Step::Begin, 900, busy}}},
      {"reports without entry", {{Step::Fail, 5, {}}, {Step::Succeed, 5, {}}, {Step::Begin, 5, ok}}},
  };
  for (const auto& c : cases) run(c.steps, c.name);
}

TEST(PairingRateLimit, ActiveAndManyFailures) {
  RateLimiter lim;
  EXPECT_EQ(lim.begin_ceremony("lab", 1000), std::nullopt);
  ASSERT_NE(lim.entry("lab"), nullptr);
  EXPECT_EQ(lim.entry("lab")->active, std::optional<std::uint64_t>(1000));
  EXPECT_EQ(lim.entry("other"), nullptr);

  std::uint64_t now = 1000;
  // Each pass fails the running ceremony and starts the next exactly when the lock ends: 1000
  // locks until 1001, that until 1003, that until 1007.
  for (int n = 1; n <= 20; ++n) {
    lim.ceremony_failed("lab", now);
    const auto wait = backoff_secs(static_cast<std::uint32_t>(n));
    EXPECT_EQ(lim.entry("lab")->locked_until, now + wait);
    if (n >= 13) {
      EXPECT_EQ(wait, 3600u);
    }
    now += wait;
    // The last pass leaves "lab" running, so the check on "Lab" after the loop would be refused as
    // busy if case were ignored.
    ASSERT_EQ(lim.begin_ceremony("lab", now), std::nullopt) << n;
  }
  // Subnets are independent and compared exactly.
  EXPECT_EQ(lim.begin_ceremony("Lab", now), std::nullopt);
}

TEST(PairingRateLimit, SaturatesAtTheEndOfTime) {
  RateEntry e;
  e.failures = UINT32_MAX;
  // Adding 3600 would wrap round to 3594, a lock that ended long ago. The failure count must stay
  // at its maximum too, since wrapping to 0 would mean no delay.
  EXPECT_EQ(e.note_failure(UINT64_MAX - 5), UINT64_MAX);
  EXPECT_EQ(e.failures, UINT32_MAX);
}

}  // namespace
}  // namespace orv::net::pairing
