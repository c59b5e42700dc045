/*
 * Trims a roster until its encoded Seed body fits a byte limit. A running total starts at the full
 * size and falls with each tombstone dropped, label cleared or member dropped, and every stage
 * stops as soon as the total fits. Sorting is done on indices, so what survives is returned in its
 * original order. The counts kept on the way feed the diagnostic line.
 */
#include "net/pairing/seed_fit.hpp"

#include <algorithm>
#include <numeric>

#include "base/decimal.hpp"

namespace orv::net::pairing {

namespace {

// Unreadable times sort first: they are treated as the oldest.
std::uint64_t time_of(std::string_view text) { return base::parse_u64_decimal(text).value_or(0); }

// Indices of `items` ordered oldest first (stable, so equal times keep their order).
template <class T, class Key>
std::vector<std::size_t> oldest_first(const std::vector<T>& items, Key key) {
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key(items[a]) < key(items[b]); });
  return order;
}

}  // namespace

// If even the body without any records exceeds `limit`, everything is dropped and the result is
// still too large; run_responder therefore checks the encoded size again before it reports
// success.
SeedFit fit_seed_roster(const Seed& seed, std::uint64_t epoch, const std::vector<store::RosterEntry>& members,
                        const std::vector<store::Tombstone>& tombstones, std::string_view own_key_hex,
                        std::size_t limit) {
  SeedFit fit;
  fit.full_bytes = encode_seed(seed, epoch, members, tombstones).size();
  fit.sent_bytes = fit.full_bytes;
  if (fit.full_bytes <= limit) {
    fit.members = members;
    fit.tombstones = tombstones;
    return fit;
  }
  // Each record adds a fixed number of bytes to the frame: measured once against the empty
  // frame, with the frame's own encoder, so the sums below are exact.
  const std::size_t empty = encode_seed(seed, epoch, {}, {}).size();
  auto member_size = [&](const store::RosterEntry& m) {
    return encode_seed(seed, epoch, {m}, {}).size() - empty;
  };
  auto tombstone_size = [&](const store::Tombstone& t) {
    return encode_seed(seed, epoch, {}, {t}).size() - empty;
  };

  // With a limit of 1000, a full size of 1100, two tombstones of 40 bytes and a label that takes
  // 30, the total goes 1100, 1060, 1020, 990: both tombstones and the label go, and no member is
  // dropped.
  std::size_t total = fit.full_bytes;
  std::vector<bool> tomb_kept(tombstones.size(), true);
  for (std::size_t i : oldest_first(tombstones, [](const store::Tombstone& t) { return time_of(t.stamp); })) {
    if (total <= limit) break;
    total -= tombstone_size(tombstones[i]);
    tomb_kept[i] = false;
    ++fit.tombstones_dropped;
  }

  std::vector<store::RosterEntry> kept_members = members;
  // Oldest first, this member's own entry after all others.
  auto member_age = [&](const store::RosterEntry& m) {
    // Pairs compare their first part first and false sorts before true, so the own entry comes
    // last however old its time is.
    return std::pair<bool, std::uint64_t>(m.pubkey_hex == own_key_hex, time_of(m.last_seen));
  };
  const std::vector<std::size_t> member_order = oldest_first(members, member_age);
  for (std::size_t i : member_order) {
    if (total <= limit) break;
    if (kept_members[i].label.empty()) continue;
    const std::size_t before = member_size(kept_members[i]);
    kept_members[i].label.clear();
    // Only the difference comes off the total, since the entry itself stays in the frame.
    total -= before - member_size(kept_members[i]);
    ++fit.labels_cleared;
  }
  std::vector<bool> member_kept(members.size(), true);
  for (std::size_t i : member_order) {
    if (total <= limit) break;
    // Measured on the copy whose label may have been cleared; the size in `members` would subtract
    // the label bytes a second time.
    total -= member_size(kept_members[i]);
    member_kept[i] = false;
    ++fit.members_dropped;
  }

  for (std::size_t i = 0; i < members.size(); ++i)
    if (member_kept[i]) fit.members.push_back(std::move(kept_members[i]));
  for (std::size_t i = 0; i < tombstones.size(); ++i)
    if (tomb_kept[i]) fit.tombstones.push_back(tombstones[i]);
  fit.sent_bytes = total;
  return fit;
}

// `limit` is only printed here, so it must be the one that was given to fit_seed_roster.
base::DiagLine seed_fit_line(std::string_view subnet, const SeedFit& fit, std::size_t limit) {
  return {"PAIRING_ROSTER_TRIMMED: ",
          "subnet '" + std::string(subnet) + "': roster of " + std::to_string(fit.full_bytes) +
              " bytes exceeds the " + std::to_string(limit) + "-byte Seed frame; sent " +
              std::to_string(fit.sent_bytes) + " bytes without " + std::to_string(fit.tombstones_dropped) +
              " tombstones, " + std::to_string(fit.labels_cleared) + " labels and " +
              std::to_string(fit.members_dropped) + " members"};
}

}  // namespace orv::net::pairing
