#pragma once
// The effects journal's keys, kept compactly: a journal holds one entry for every operation it
// ever confirmed, for as long as the broker runs, so an entry is the key's two numbers, a
// target number and one tag byte (about 32 bytes a key with the table's free slots), not the
// nodes of hash sets and maps of strings.
//
// The table is open addressing with linear probing over two arrays: the slots (session, op and
// a target) and one tag byte per slot, which says whether the slot is taken, whether the key is
// applied or pending, and what its last record said of it: a kind alone, or a network use whose
// command gives the kind. A use's target is its number (a connection or stream id), or for a
// dial (a peer's hexadecimal id) an index into a list of those texts. Keys are never removed: a
// pending key becomes applied, nothing else leaves.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/effect_kind.hpp"
#include "broker/net_use.hpp"
#include "platform/page_buffer.hpp"

namespace orv::broker {

// The session under which network effects (dial, stream open, stream send) are keyed.
inline constexpr std::uint64_t NET_EFFECT_SESSION = 0;

// An operation as the journal knows it: a client's session and its op id.
struct EffectKey {
  std::uint64_t session = 0;
  std::uint64_t op = 0;

  friend bool operator==(const EffectKey&, const EffectKey&) = default;
};

class EffectKeyTable {
 public:
  EffectKeyTable() = default;
  EffectKeyTable(EffectKeyTable&& other) noexcept;
  EffectKeyTable& operator=(EffectKeyTable&& other) noexcept;

  std::size_t size() const { return size_; }
  bool is_applied(EffectKey key) const;
  bool is_pending(EffectKey key) const;

  // One record of the file, with one look-up: a PENDING line (`pending_kind` set) makes the key
  // pending and notes its kind or use, unless the key is applied (then nothing changes); a DONE
  // line applies the key and notes its use, when it names one.
  void apply_record(EffectKey key, std::optional<EffectKind> pending_kind,
                    std::optional<std::pair<NetOpCommand, std::string_view>> use);

  // The key becomes pending, unless it is applied already (then nothing changes).
  void set_pending(EffectKey key);
  // The key becomes applied, whatever it was.
  void set_applied(EffectKey key);

  // The key's latest record named `kind` and no use (any use noted before is dropped).
  void note_kind(EffectKey key, EffectKind kind);
  // The key's latest record named this use, which gives its kind (any kind noted alone before
  // is dropped). `target` is the use's target as its words give it.
  void note_use(EffectKey key, NetOpCommand command, std::string_view target);

  // The kind noted without a use, if any.
  std::optional<EffectKind> kind(EffectKey key) const;
  // The use noted, if any.
  std::optional<NetOpUse> use(EffectKey key) const;

  // Calls `f(key, applied)` for every key, in no particular order.
  template <class F>
  void for_each(F f) const {
    for (std::size_t i = 0; i < capacity_; ++i)
      if (tags_[i] & TAKEN) f(EffectKey{slots_[i].session, slots_[i].op}, (tags_[i] & APPLIED) != 0);
  }

  // The bytes the table holds (its arrays and the dial targets' texts), for measurements.
  std::size_t held_bytes() const;

 private:
  struct Slot {
    std::uint64_t session;
    std::uint64_t op;
    std::uint64_t target;  // a use's target number, or the index of its text in `texts_`
  };

  // The tag byte: taken, applied, the kind noted alone (0 none, else 1 + the kind's tag), the
  // use's command (0 none, else 1 + the command), and whether its target is a text.
  static constexpr std::uint8_t TAKEN = 1;
  static constexpr std::uint8_t APPLIED = 2;
  static constexpr int KIND_SHIFT = 2;  // 3 bits
  static constexpr std::uint8_t KIND_MASK = 7 << KIND_SHIFT;
  static constexpr int COMMAND_SHIFT = 5;  // 2 bits
  static constexpr std::uint8_t COMMAND_MASK = 3 << COMMAND_SHIFT;
  static constexpr std::uint8_t TEXT_TARGET = 128;

  // The slot of the key, or capacity_ when it is absent.
  std::size_t find(EffectKey key) const;
  // The slot of the key, taking a free one (pending, nothing noted) when it is absent.
  std::size_t find_or_add(EffectKey key);
  void note_kind_at(std::size_t at, EffectKind kind);
  void note_use_at(std::size_t at, NetOpCommand command, std::string_view target);
  void rehash(std::size_t capacity);

  // One mapping of its own for the tags and then the slots: its pages cost memory only once
  // written (a free slot's are never), and the old one goes back to the system as soon as the
  // table has grown out of it, not to an allocator that may keep it.
  platform::PageBuffer arrays_;
  std::uint8_t* tags_ = nullptr;
  Slot* slots_ = nullptr;
  std::size_t capacity_ = 0;  // a power of two, or 0
  std::size_t size_ = 0;
  std::vector<std::string> texts_;  // dial targets, and any target that is not a number
};

}  // namespace orv::broker
