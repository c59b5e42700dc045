// The journal's compact key table against plain sets and maps of its keys: random records,
// growth through rehashes, moves, and the texts it keeps for targets that are not numbers.

#include "broker/effect_keys.hpp"

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace orv::broker {
namespace {

// What a caller may rely on, as a plain map: a key once added stays; applied never goes back to
// pending; the latest kind or use noted is the one read back (noting one drops the other); a
// PENDING record leaves an applied key as it was.
struct KeyModel {
  bool applied = false;
  std::optional<EffectKind> kind;
  std::optional<NetOpUse> use;
};
using TableModel = std::map<std::pair<std::uint64_t, std::uint64_t>, KeyModel>;

enum class KeyStep { SetPending, SetApplied, NoteKind, NoteUse, PendingRecord, DoneRecord, Move };

constexpr EffectKind KEY_TABLE_KINDS[] = {EffectKind::Pty, EffectKind::Spool, EffectKind::Registry,
                                          EffectKind::NetDial, EffectKind::NetSend};
constexpr NetOpCommand KEY_TABLE_COMMANDS[] = {NetOpCommand::Dial, NetOpCommand::StreamOpen,
                                               NetOpCommand::StreamSend};
// Numbers kept as numbers, and texts the table must keep as they are (a dial's hex, a number
// that is not canonical).
const char* const KEY_TABLE_TARGETS[] = {"0", "1", "42", "18446744073709551615", "007", "3b6a", "", "-1"};

void apply_to_model(TableModel& model, EffectKey key, KeyStep step, EffectKind kind, const NetOpUse& use) {
  KeyModel& entry = model[{key.session, key.op}];
  switch (step) {
    case KeyStep::SetPending:
    case KeyStep::Move:
      break;
    case KeyStep::SetApplied:
      entry.applied = true;
      break;
    case KeyStep::NoteKind:
      entry.kind = kind;
      entry.use.reset();
      break;
    case KeyStep::NoteUse:
      entry.use = use;
      entry.kind.reset();
      break;
    case KeyStep::PendingRecord:
      if (entry.applied) break;
      entry.kind = kind;
      entry.use.reset();
      break;
    case KeyStep::DoneRecord:
      entry.applied = true;
      entry.use = use;
      entry.kind.reset();
      break;
  }
}

void apply_to_table(EffectKeyTable& table, EffectKey key, KeyStep step, EffectKind kind,
                    const NetOpUse& use) {
  switch (step) {
    case KeyStep::SetPending:
      table.set_pending(key);
      break;
    case KeyStep::SetApplied:
      table.set_applied(key);
      break;
    case KeyStep::NoteKind:
      table.note_kind(key, kind);
      break;
    case KeyStep::NoteUse:
      table.note_use(key, use.command, use.target);
      break;
    case KeyStep::PendingRecord:
      table.apply_record(key, kind, std::nullopt);
      break;
    case KeyStep::DoneRecord:
      table.apply_record(key, std::nullopt, std::make_pair(use.command, std::string_view(use.target)));
      break;
    case KeyStep::Move: {
      table.set_pending(key);
      EffectKeyTable moved(std::move(table));
      table = std::move(moved);
      break;
    }
  }
}

void check_against(const EffectKeyTable& table, const TableModel& model) {
  RC_ASSERT(table.size() == model.size());
  for (const auto& [at, want] : model) {
    const EffectKey key{at.first, at.second};
    RC_ASSERT(table.is_applied(key) == want.applied);
    RC_ASSERT(table.is_pending(key) == !want.applied);
    RC_ASSERT(table.kind(key) == want.kind);
    RC_ASSERT(table.use(key) == want.use);
  }
  std::size_t visited = 0;
  table.for_each([&](EffectKey key, bool applied) {
    ++visited;
    const auto found = model.find({key.session, key.op});
    RC_ASSERT(found != model.end());
    RC_ASSERT(found->second.applied == applied);
  });
  RC_ASSERT(visited == model.size());
}

// Keys from a narrow range meet each other again (and collide in the table); keys from a wide one
// make it grow through several rehashes.
RC_GTEST_PROP(EffectKeyTable, AgreesWithAPlainMap, ()) {
  const bool wide = *rc::gen::arbitrary<bool>();
  const auto count = *rc::gen::inRange<std::size_t>(1, wide ? 600 : 120);
  EffectKeyTable table;
  TableModel model;
  for (std::size_t i = 0; i < count; ++i) {
    const EffectKey key{
        *rc::gen::inRange<std::uint64_t>(0, 3),
        wide ? *rc::gen::arbitrary<std::uint64_t>() % 100000 : *rc::gen::inRange<std::uint64_t>(0, 40)};
    const auto step = static_cast<KeyStep>(*rc::gen::inRange(0, 7));
    const EffectKind kind = KEY_TABLE_KINDS[*rc::gen::inRange(0, 5)];
    const NetOpUse use{KEY_TABLE_COMMANDS[*rc::gen::inRange(0, 3)],
                       KEY_TABLE_TARGETS[*rc::gen::inRange(0, 8)]};
    apply_to_table(table, key, step, kind, use);
    apply_to_model(model, key, step, kind, use);
  }
  check_against(table, model);
  // An absent key is neither applied nor pending and has nothing noted.
  const EffectKey absent{7, 1};
  RC_ASSERT(!table.is_applied(absent) && !table.is_pending(absent));
  RC_ASSERT(!table.kind(absent) && !table.use(absent));
}

// The compact table answers as sets and maps of its keys would, across its growth: random
// records over a few sessions, checked against a plain model.
TEST(EffectKeyTable, AnswersAsAPlainModelAcrossItsGrowth) {
  struct Model {
    bool applied = false;
    std::optional<EffectKind> kind;
    std::optional<NetOpUse> use;
  };
  std::map<std::pair<std::uint64_t, std::uint64_t>, Model> model;
  EffectKeyTable table;
  std::mt19937_64 random(52);
  std::size_t texts = 0;  // uses noted with a text target: each holds at most its text
  const EffectKind kinds[] = {EffectKind::Spool, EffectKind::Registry, EffectKind::NetDial,
                              EffectKind::NetSend};
  for (int i = 0; i < 60000; ++i) {
    const EffectKey key{random() % 3, random() % 20000 + (i % 7 == 0 ? UINT64_MAX - 20000 : 0)};
    Model& m = model[{key.session, key.op}];
    switch (random() % 5) {
      case 0:
        if (!m.applied) table.set_pending(key);
        if (m.applied) table.set_pending(key);  // changes nothing
        break;
      case 1:
        table.set_applied(key);
        m.applied = true;
        break;
      case 2: {
        EffectKind kind = kinds[random() % 4];
        table.note_kind(key, kind);
        m.kind = kind;
        m.use.reset();
        break;
      }
      default: {
        NetOpUse use = random() % 2
                           ? dial_use(std::string(64, static_cast<char>('a' + random() % 6)))
                           : (random() % 2 ? stream_open_use(random()) : stream_send_use(random() % 9));
        table.note_use(key, use.command, use.target);
        if (use.command == NetOpCommand::Dial) ++texts;
        m.use = use;
        m.kind.reset();
        break;
      }
    }
  }
  EXPECT_EQ(table.size(), model.size());
  for (const auto& [k, m] : model) {
    const EffectKey key{k.first, k.second};
    EXPECT_EQ(table.is_applied(key), m.applied);
    EXPECT_EQ(table.is_pending(key), !m.applied);
    EXPECT_EQ(table.kind(key), m.kind);
    EXPECT_EQ(table.use(key), m.use);
  }
  std::size_t seen = 0;
  table.for_each([&](EffectKey key, bool applied) {
    ++seen;
    EXPECT_EQ(applied, model.at({key.session, key.op}).applied);
  });
  EXPECT_EQ(seen, model.size());
  EXPECT_FALSE(table.is_applied({9, 9}));
  EXPECT_FALSE(table.is_pending({9, 9}));
  EXPECT_FALSE(table.use({9, 9}));
  // 25 bytes a slot, more than two fifths of the slots taken, and the dial targets' texts.
  EXPECT_LE(table.held_bytes(), model.size() * 25 * 5 / 2 + texts * 128 + 64 * 1024);
}

TEST(EffectKeyTable, ADialTargetKeepsItsTextAndANumberItsDigits) {
  EffectKeyTable table;
  table.note_use({0, 1}, NetOpCommand::Dial, "00ff");
  table.note_use({0, 2}, NetOpCommand::StreamSend, "12");
  table.note_use({0, 3}, NetOpCommand::StreamOpen, "012");
  EXPECT_EQ(table.use({0, 1}), (NetOpUse{NetOpCommand::Dial, "00ff"}));
  EXPECT_EQ(table.use({0, 2}), (NetOpUse{NetOpCommand::StreamSend, "12"}));
  EXPECT_EQ(table.use({0, 3}), (NetOpUse{NetOpCommand::StreamOpen, "012"}));
}

}  // namespace
}  // namespace orv::broker
