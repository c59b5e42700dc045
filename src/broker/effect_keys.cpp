/*
 * Looks keys up, adds them and packs what is noted of each into one tag byte. Each look-up goes
 * through find; the writers use find_or_add, which may rehash, then pass the slot's index to
 * note_kind_at or note_use_at, so an index holds only until the next new key is added. Those two
 * keep the taken and applied bits and rewrite the rest, so a kind noted alone and a use displace
 * each other. Nothing here locks: callers must keep writes apart from other calls.
 */
#include "broker/effect_keys.hpp"

#include <utility>

namespace orv::broker {

namespace {

// Both halves mixed (splitmix64's finaliser), so neighbouring op ids land far apart and linear
// probing meets short runs.
std::size_t slot_hash(EffectKey key) {
  std::uint64_t h = (key.session * 0x9E3779B97F4A7C15ull) ^ key.op;
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 31;
  return static_cast<std::size_t>(h);
}

// Must be a power of two: capacities only double from here, and probing wraps with capacity - 1 as
// a bit mask.
constexpr std::size_t FIRST_CAPACITY = 64;

}  // namespace

std::size_t EffectKeyTable::find(EffectKey key) const {
  // Without arrays there is no mask and no tag to read; 0 is then also the "absent" answer.
  if (capacity_ == 0) return capacity_;
  const std::size_t mask = capacity_ - 1;
  for (std::size_t i = slot_hash(key) & mask;; i = (i + 1) & mask) {
    // A free slot ends the search, which is sound because keys are never removed. The load limit
    // leaves free slots, so the loop ends.
    if (!(tags_[i] & TAKEN)) return capacity_;
    if (slots_[i].session == key.session && slots_[i].op == key.op) return i;
  }
}

std::size_t EffectKeyTable::find_or_add(EffectKey key) {
  // Looking first means a known key never moves the arrays. With 64 slots the 51st key still fits
  // (255 <= 256), while the 52nd (260 > 256) doubles them to 128.
  if (std::size_t at = find(key); at != capacity_) return at;
  // At most four fifths full: the runs linear probing walks stay short.
  if ((size_ + 1) * 5 > capacity_ * 4) rehash(capacity_ == 0 ? FIRST_CAPACITY : capacity_ * 2);
  const std::size_t mask = capacity_ - 1;
  std::size_t i = slot_hash(key) & mask;
  while (tags_[i] & TAKEN) i = (i + 1) & mask;
  slots_[i] = Slot{key.session, key.op, 0};
  tags_[i] = TAKEN;
  ++size_;
  return i;
}

void EffectKeyTable::rehash(std::size_t capacity) {
  // The tags first, then the slots at a multiple of their alignment; a fresh mapping is zeroed,
  // so every tag starts free.
  const std::size_t slots_at = (capacity + alignof(Slot) - 1) / alignof(Slot) * alignof(Slot);
  platform::PageBuffer arrays = platform::PageBuffer::make(slots_at + capacity * sizeof(Slot));
  std::uint8_t* tags = arrays.data();
  auto* slots = reinterpret_cast<Slot*>(arrays.data() + slots_at);
  const std::size_t mask = capacity - 1;
  for (std::size_t from = 0; from < capacity_; ++from) {
    if (!(tags_[from] & TAKEN)) continue;
    std::size_t i = slot_hash(EffectKey{slots_[from].session, slots_[from].op}) & mask;
    while (tags[i] & TAKEN) i = (i + 1) & mask;
    // Tag and target are copied unchanged, so an index into texts_ stays good across growth.
    slots[i] = slots_[from];
    tags[i] = tags_[from];
  }
  // Only after the loop, which still reads the old arrays through tags_ and slots_.
  arrays_ = std::move(arrays);
  tags_ = tags;
  slots_ = slots;
  capacity_ = capacity;
}

// The source's capacity goes to 0 along with its pointers, so later look-ups in it find nothing
// instead of reading null arrays.
EffectKeyTable::EffectKeyTable(EffectKeyTable&& other) noexcept
    : arrays_(std::move(other.arrays_)),
      tags_(std::exchange(other.tags_, nullptr)),
      slots_(std::exchange(other.slots_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)),
      texts_(std::move(other.texts_)) {}

EffectKeyTable& EffectKeyTable::operator=(EffectKeyTable&& other) noexcept {
  if (this != &other) {
    arrays_ = std::move(other.arrays_);
    tags_ = std::exchange(other.tags_, nullptr);
    slots_ = std::exchange(other.slots_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    texts_ = std::move(other.texts_);
  }
  return *this;
}

bool EffectKeyTable::is_applied(EffectKey key) const {
  std::size_t at = find(key);
  return at != capacity_ && (tags_[at] & APPLIED);
}

bool EffectKeyTable::is_pending(EffectKey key) const {
  std::size_t at = find(key);
  return at != capacity_ && !(tags_[at] & APPLIED);
}

void EffectKeyTable::set_pending(EffectKey key) { (void)find_or_add(key); }

void EffectKeyTable::set_applied(EffectKey key) {
  const std::size_t at = find_or_add(key);  // before tags_ is read: an add may move the arrays
  tags_[at] |= APPLIED;
}

void EffectKeyTable::apply_record(EffectKey key, std::optional<EffectKind> pending_kind,
                                  std::optional<std::pair<NetOpCommand, std::string_view>> use) {
  const std::size_t at = find_or_add(key);
  if (pending_kind) {
    // A late PENDING line must not replace what the DONE line noted.
    if (tags_[at] & APPLIED) return;
  } else {
    tags_[at] |= APPLIED;
  }
  // A use outranks the bare kind. A DONE line without a use leaves the earlier note as it was.
  if (use) {
    note_use_at(at, use->first, use->second);
  } else if (pending_kind) {
    note_kind_at(at, *pending_kind);
  }
}

void EffectKeyTable::note_kind(EffectKey key, EffectKind kind) { note_kind_at(find_or_add(key), kind); }

void EffectKeyTable::note_use(EffectKey key, NetOpCommand command, std::string_view target) {
  note_use_at(find_or_add(key), command, target);
}

void EffectKeyTable::note_kind_at(std::size_t at, EffectKind kind) {
  const auto keep = static_cast<std::uint8_t>(tags_[at] & (TAKEN | APPLIED));
  // Adding 1 keeps 0 for "none": NetSend, tag 4, is stored as 5 << 2 = 20.
  tags_[at] = static_cast<std::uint8_t>(keep | ((static_cast<unsigned>(kind) + 1) << KIND_SHIFT));
}

void EffectKeyTable::note_use_at(std::size_t at, NetOpCommand command, std::string_view target) {
  const std::uint8_t old = tags_[at];
  auto tag = static_cast<std::uint8_t>((old & (TAKEN | APPLIED)) |
                                       ((static_cast<unsigned>(command) + 1) << COMMAND_SHIFT));
  // Only a canonical number is stored as one, since use() rebuilds the words with std::to_string:
  // "7" comes back as "7", but "007" has to be kept as text. A dial's target stays text even if it
  // is all digits.
  auto number = command == NetOpCommand::Dial ? std::nullopt : canonical_u64(target);
  if (number) {
    slots_[at].target = *number;
  } else {
    tag |= TEXT_TARGET;
    // A key noted with a text before keeps its place in the list.
    if (old & TEXT_TARGET) {
      texts_[slots_[at].target].assign(target);
    } else {
      slots_[at].target = texts_.size();
      texts_.emplace_back(target);
    }
  }
  tags_[at] = tag;
}

std::optional<EffectKind> EffectKeyTable::kind(EffectKey key) const {
  std::size_t at = find(key);
  if (at == capacity_) return std::nullopt;
  const unsigned code = (tags_[at] & KIND_MASK) >> KIND_SHIFT;
  // Also the answer for a key noted with a use, whose kind bits are cleared.
  if (code == 0) return std::nullopt;
  return static_cast<EffectKind>(code - 1);
}

std::optional<NetOpUse> EffectKeyTable::use(EffectKey key) const {
  std::size_t at = find(key);
  if (at == capacity_) return std::nullopt;
  const unsigned code = (tags_[at] & COMMAND_MASK) >> COMMAND_SHIFT;
  if (code == 0) return std::nullopt;
  NetOpUse use{static_cast<NetOpCommand>(code - 1), std::string()};
  use.target = (tags_[at] & TEXT_TARGET) ? texts_[slots_[at].target] : std::to_string(slots_[at].target);
  return use;
}

std::size_t EffectKeyTable::held_bytes() const {
  std::size_t bytes = capacity_ * (sizeof(Slot) + 1) + texts_.capacity() * sizeof(std::string);
  // Texts of up to 15 characters are counted as lying inside the string object; a longer one adds
  // its capacity and a terminator, so 64 adds 65.
  for (const auto& text : texts_) bytes += text.capacity() > 15 ? text.capacity() + 1 : 0;
  return bytes;
}

}  // namespace orv::broker
