// How the effects journal reads its file: piece by piece as the open reads it, with the same
// outcome however the pieces fall (records, skipped lines, the first bad byte's offset, a torn
// last line), and an overlong line skipped without being held.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/effect.hpp"

namespace orv::broker {
namespace {

// Feeds `text` in pieces of `piece` bytes.
base::Result<JournalState> read_in_pieces(std::string_view text, std::size_t piece) {
  JournalReader reader;
  for (std::size_t at = 0; at < text.size(); at += piece) ORV_TRY(reader.feed(text.substr(at, piece)));
  EXPECT_EQ(reader.fed_bytes(), text.size());
  return journal_state(std::move(reader).finish());
}

void expect_same(const JournalState& a, const JournalState& b) {
  EXPECT_EQ(a.applied, b.applied);
  EXPECT_EQ(a.pending, b.pending);
  EXPECT_EQ(a.kinds, b.kinds);
  EXPECT_EQ(a.uses, b.uses);
  EXPECT_EQ(a.net_ids.conns, b.net_ids.conns);
  EXPECT_EQ(a.net_ids.streams, b.net_ids.streams);
}

const std::string PEER(64, 'a');

std::string mixed_journal() {
  std::string text;
  text += "PENDING 0 1 net-send net-stream-open 4\nDONE 0 1 net-stream-open 4 9\n";
  text += "PENDING 0 2 net-dial net-dial " + PEER + "\nDONE 0 2 net-dial " + PEER + " 5\n";
  text += "PENDING 3 7 spool\nDONE 3 7\nPENDING 3 8 registry\n";
  text += "PENDING 0 3 net-send net-stream-send 12\n";
  text += "DONE 0 01\nPENDING 0 4 net-send\r\nDONE  0 5\nnot a record\n";
  // An overlong line of characters of every length, then records again.
  std::string overlong;
  while (overlong.size() < 70000) overlong += "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  text += "DONE 0 6 " + overlong + "\n";
  text += "DONE 0 3 net-stream-send 12\nPENDING 0 10 net-send net-stream-open 4\n";
  // A torn last line, whatever its bytes.
  text += "DONE 0 10 net-stream-open 4 \xe2\x82";
  return text;
}

TEST(JournalReader, AnyPiecesReadAsTheWhole) {
  const std::string text = mixed_journal();
  auto whole = parse_journal(text);
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  EXPECT_EQ(whole->applied, (EffectKeySet{{0, 1}, {0, 2}, {3, 7}, {0, 3}}));
  EXPECT_EQ(whole->pending, (EffectKeySet{{3, 8}, {0, 10}}));
  EXPECT_EQ(whole->uses.at({0, 2}), dial_use(PEER));
  EXPECT_EQ(whole->uses.at({0, 10}), stream_open_use(4));
  EXPECT_EQ(whole->kinds.at({3, 8}), EffectKind::Registry);
  EXPECT_EQ(whole->net_ids.conns, (std::vector<std::uint64_t>{4, 5}));
  EXPECT_EQ(whole->net_ids.streams, (std::vector<std::uint64_t>{9, 12}));
  for (std::size_t piece : {1, 2, 3, 5, 64, 4096, 65537, 1 << 20}) {
    SCOPED_TRACE(piece);
    auto pieces = read_in_pieces(text, piece);
    ASSERT_TRUE(pieces.ok()) << pieces.error().message;
    expect_same(*pieces, *whole);
  }
  JournalReader reader;
  ASSERT_TRUE(reader.feed(text).ok());
  EXPECT_EQ(reader.complete_bytes(), text.rfind('\n') + 1);
}

// The first byte of a whole line that is not UTF-8 fails the read with its offset in the file,
// wherever the pieces fall: in a record, in a line that is none, in an overlong line.
TEST(JournalReader, TheFirstBadByteIsNamedWhereverThePiecesFall) {
  const std::string head = "PENDING 0 1 net-dial\nDONE 0 1\n";
  const std::string overlong(70000, 'x');
  struct Case {
    const char* what;
    std::string text;
    std::size_t bad;
  };
  const std::vector<Case> cases = {
      {"in a record", head + "DONE 0 2 \xe2\x82\n", head.size() + 9},
      {"lone continuation", head + "x\x80y\n", head.size() + 1},
      {"overlong line, early", head + "\xff" + overlong + "\n", head.size()},
      {"overlong line, late", head + overlong + "\xc3(\n", head.size() + overlong.size()},
      {"overlong line, cut at its end", head + overlong + "\xf0\x9f\x98\n", head.size() + overlong.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t piece : {1, 3, 4096, 65536, 1 << 20}) {
      SCOPED_TRACE(piece);
      auto read = read_in_pieces(c.text, piece);
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message, "not valid UTF-8 at byte offset " + std::to_string(c.bad));
    }
  }
  // Not in a torn last line, however long.
  EXPECT_TRUE(read_in_pieces(head + overlong + "\xff", 4096).ok());
}

}  // namespace
}  // namespace orv::broker
