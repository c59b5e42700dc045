#pragma once
// Operational diagnostics: one whole line per call on standard error, never to a peer. Every
// line begins with its upper-case tag and a colon, which the writer takes apart from the text:
// a tag is a literal the compiler checks, so no line can go out without one.
//
//   base::diag_line("PAIRED: ", "joiner " + hex + " recorded in subnet '" + name + "'");
//   base::diag_line("PAIR_MEET_UP:", subnet + " step=" + std::to_string(step));

#include <string>
#include <string_view>

namespace orv::base {

// A tag as a line begins with it: a capital letter, then capital letters, digits and
// underscores, then a colon and at most one blank ("PAIRED: ", "PAIR_MEET_UP:"). The debug line
// of an unknown unsubscribe has always read "DBG unsubscribe: …", so a blank alone also ends a
// tag ("DBG ").
constexpr bool is_diag_tag(std::string_view text) {
  if (text.empty() || text[0] < 'A' || text[0] > 'Z') return false;
  std::size_t i = 1;
  while (i < text.size() &&
         ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= '0' && text[i] <= '9') || text[i] == '_'))
    ++i;
  if (i + 1 == text.size() && text[i] == ' ') return true;
  if (i == text.size() || text[i] != ':') return false;
  ++i;
  if (i < text.size() && text[i] == ' ') ++i;
  return i == text.size();
}

// Reached only by a tag that is not one, which makes its DiagTag no constant: the build fails.
void invalid_diag_tag();

// The tag of a diagnostic line, made only from a literal checked while compiling.
class DiagTag {
 public:
  consteval DiagTag(const char* text) : text_(text) {
    if (!is_diag_tag(text_)) invalid_diag_tag();
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// A line built in one place and written in another (its text is then easy to test).
struct DiagLine {
  DiagTag tag;
  std::string text;

  // The tag and the text, as the line reads before escaping.
  std::string str() const { return std::string(tag.text()) + text; }
};

// Writes the tag, then `text`, then a newline to standard error in one write, under one
// process-wide lock, so lines from different threads never interleave. The text passes
// through escape_diag_text first: what it quotes (peer text, a child's output, file names) can
// neither end the line early nor send escape sequences to the operator's terminal.
void diag_line(DiagTag tag, std::string_view text);
void diag_line(const DiagLine& line);

// The text with every control character written as an escape: "\n", "\r", "\t", and
// "\xHH" for the other C0 bytes, DEL and bytes that are not UTF-8; the C1 controls (U+0080 to
// U+009F, which some terminals obey) as "\u{HH}". Everything else, backslashes included, is
// kept as it is.
std::string escape_diag_text(std::string_view text);

// Prints the message as a diagnostic line, then aborts: for states the system treats as
// unrecoverable (a poisoned lock, a thread that cannot be started).
[[noreturn]] void fatal(std::string_view message);

}  // namespace orv::base
