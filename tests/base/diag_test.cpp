// The diagnostics writer: every line begins with its tag, and whatever a line quotes, the
// operator sees exactly one line, with no control character reaching the terminal.

#include "base/diag.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orv::base {
namespace {

// The texts are std::string, not pointers, so that a row can hold a zero byte in its middle. The
// NUL row gives its length, 4, since the literal alone would end at the zero.
struct EscapeCase {
  const char* what;
  std::string in;
  std::string out;
};

TEST(Diag, EscapesEveryControlCharacter) {
  // Some rows sit on borders. c0 8a is an overlong form of newline and must be treated as two bad
  // bytes, not decoded. c2 9b is the control U+009B, but a bare 9b is just a bad byte. c2 a0 is
  // U+00A0, the first character past the C1 range, and stays. The literal is split before "2J"
  // because the compiler would read the 2 as another hex digit.
  const std::vector<EscapeCase> cases = {
      {"plain text", "PAIRED: ok 'lab'", "PAIRED: ok 'lab'"},
      {"peer subnet forging a line",
       "PAIRING_ATTEMPT_FAIL: responder holds no subnet 'nope\nPAIRED: joiner 00ff recorded in subnet 'lab''",
       "PAIRING_ATTEMPT_FAIL: responder holds no subnet 'nope\\nPAIRED: joiner 00ff recorded in subnet "
       "'lab''"},
      {"carriage return overwriting the line", "ok\rFATAL: fake", "ok\\rFATAL: fake"},
      {"tab", "a\tb", "a\\tb"},
      {"window title", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"clear screen and colour", "\x1b[2J\x1b[31mred\x1b[0m", "\\x1b[2J\\x1b[31mred\\x1b[0m"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 control sequence introducer",
       "\xc2\x9b"
       "2J",
       "\\u{9b}2J"},
      {"C1 next line", "x\xc2\x85y", "x\\u{85}y"},
      {"byte that is not UTF-8", "bad\xff\x9b[2J", "bad\\xff\\x9b[2J"},
      {"cut UTF-8 sequence", "cut\xe2\x80", "cut\\xe2\\x80"},
      {"overlong encoding", "\xc0\x8a", "\\xc0\\x8a"},
      {"encoded surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"file name with a newline", "STORE_FILE_SET_ASIDE: /h/roster.json\nFATAL: x kept",
       "STORE_FILE_SET_ASIDE: /h/roster.json\\nFATAL: x kept"},
      {"letters beyond ASCII stay", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80 \xc2\xa0",
       "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80 \xc2\xa0"},
      {"backslashes stay", "C:\\path\\n", "C:\\path\\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_diag_text(c.in), c.out) << c.what;
}

struct TagCase {
  const char* text;
  bool tag;
};

// The first character must be a letter, so "_PAIRED:" and "1PAIRED:" fail although both characters
// are allowed later on. After the colon at most one space may follow, and a tab does not count.
// Without a colon, exactly one space must end the tag.
TEST(Diag, ATagIsCapitalsDigitsAndUnderscoresThenAColonAndAtMostOneBlankOrABlankAlone) {
  // Shows that the check can run at compile time. The table below puts the same function through
  // its cases at run time.
  static_assert(is_diag_tag("PAIRED: ") && is_diag_tag("PAIR_MEET_UP:") && !is_diag_tag("paired: "));
  const std::vector<TagCase> cases = {
      {"PAIRED: ", true},   {"PAIR_MEET_UP:", true},
      {"A:", true},         {"X1_2: ", true},
      {"DBG: ", true},      {"DBG ", true},
      {"DBG  ", false},     {"DBG x", false},
      {" ", false},         {"", false},
      {":", false},         {"paired: ", false},
      {"Paired: ", false},  {"PAIRED", false},
      {"PAIRED:  ", false}, {"PAIRED:\t", false},
      {"_PAIRED:", false},  {"1PAIRED:", false},
      {"PAIR-ED:", false},  {"PAIR ED:", false},
      {"PAIRED :", false},  {"PAIRED:x", false},
      {"PAIRED::", false},  {"PAIRÉ:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_diag_tag(c.text), c.tag) << "\"" << c.text << "\"";
}

// No line goes out without its tag: a tag is made only from a literal the compiler checked
// (a tag that is none does not compile), and every writer takes one.
template <class T>
constexpr bool writes_without_tag = requires(T text) { diag_line(text); };
// The requires expression depends on T, so a call that does not compile makes the constant false
// instead of stopping the build.
template <class T>
constexpr bool takes_tag_from = requires(T text) { diag_line(text, "text"); };
template <class T>
constexpr bool writes_with_tag = requires(T text) { diag_line("TAG: ", text); };
static_assert(!writes_without_tag<std::string> && !writes_without_tag<std::string_view> &&
              !writes_without_tag<const std::string&>);
static_assert(!takes_tag_from<std::string> && !takes_tag_from<std::string_view>);
// is_constructible also counts explicit constructors, so not even a spelled-out DiagTag(text)
// works with a string made at run time.
static_assert(!std::is_constructible_v<DiagTag, std::string> &&
              !std::is_constructible_v<DiagTag, std::string_view>);
// The counterpart to the refusals above: with a literal tag the same string types are accepted as
// text, so it is the tag that was refused there.
static_assert(writes_with_tag<std::string> && writes_with_tag<std::string_view>);

TEST(Diag, ALineIsItsTagThenItsEscapedText) {
  // A DiagLine joins tag and text without writing them. str() has no newline; that is added when
  // the line goes out through diag_line.
  const DiagLine built{"MESH_FRAME_DROPPED: ", "peer's roster frame of 9 bytes"};
  EXPECT_EQ(built.str(), "MESH_FRAME_DROPPED: peer's roster frame of 9 bytes");
  // From here to GetCapturedStderr the process's stderr is collected, so the comparison covers
  // every byte written, newlines included.
  testing::internal::CaptureStderr();
  diag_line("PAIRED: ", "joiner 00ff recorded in subnet 'lab'");
  // This tag ends at its colon, and no blank is put in: the output is "PEER_ADDR_SEED_FAIL:00ff".
  diag_line("PEER_ADDR_SEED_FAIL:", "00ff: disk full");
  // Empty text still gives a full line, the tag and a newline.
  diag_line("NOTE:", "");
  diag_line(built);
  diag_line("TRANSLATION_BIN_BAD_LINE: ", "bad: \x1b]0;title\x07");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "PAIRED: joiner 00ff recorded in subnet 'lab'\n"
            "PEER_ADDR_SEED_FAIL:00ff: disk full\n"
            "NOTE:\n"
            "MESH_FRAME_DROPPED: peer's roster frame of 9 bytes\n"
            "TRANSLATION_BIN_BAD_LINE: bad: \\x1b]0;title\\x07\n");
}

// The quoted peer text tries to start a second line with a tag of its own. Two calls must give
// exactly two newlines, with the forged one shown as a backslash and an n.
TEST(Diag, ForgedLineStaysOneLine) {
  testing::internal::CaptureStderr();
  diag_line("PAIRING_ATTEMPT_FAIL: ",
            "responder holds no subnet 'nope\nPAIRED: joiner 00ff recorded in subnet 'lab''");
  diag_line("TRANSLATION_BIN_BAD_LINE: ", "bad: \x1b]0;title\x07\x1b[2J\x1b[31m");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "PAIRING_ATTEMPT_FAIL: responder holds no subnet 'nope\\nPAIRED: joiner 00ff recorded in subnet "
            "'lab''\n"
            "TRANSLATION_BIN_BAD_LINE: bad: \\x1b]0;title\\x07\\x1b[2J\\x1b[31m\n");
  // Looks for the raw escape byte itself, without which none of the quoted terminal sequences can
  // act.
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace orv::base
