// The diagnostics writer: whatever a line quotes, the operator sees exactly one line, with no
// control character reaching the terminal.

#include "base/diag.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::base {
namespace {

struct EscapeCase {
  const char* what;
  std::string in;
  std::string out;
};

TEST(Diag, EscapesEveryControlCharacter) {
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

TEST(Diag, ForgedLineStaysOneLine) {
  testing::internal::CaptureStderr();
  diag_line(
      "PAIRING_ATTEMPT_FAIL: responder holds no subnet 'nope\nPAIRED: joiner 00ff recorded in subnet 'lab''");
  diag_line("TRANSLATION_BIN_BAD_LINE: bad: \x1b]0;title\x07\x1b[2J\x1b[31m");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "PAIRING_ATTEMPT_FAIL: responder holds no subnet 'nope\\nPAIRED: joiner 00ff recorded in subnet "
            "'lab''\n"
            "TRANSLATION_BIN_BAD_LINE: bad: \\x1b]0;title\\x07\\x1b[2J\\x1b[31m\n");
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace orv::base
