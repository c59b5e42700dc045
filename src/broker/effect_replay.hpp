#pragma once
// The replay of an effects journal's file: its bytes are fed as they are read, piece by piece,
// and each whole line is judged as it completes, so the open reads the file once and holds no
// more of its text than the line being read (and of an overlong line, which is no record, not
// even that).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "broker/effect_keys.hpp"
#include "broker/net_use.hpp"

namespace orv::broker {

// What a journal file describes: its keys, with the kind or use their records name (the
// DONE line's use, else the last PENDING line's before it, else the PENDING line's kind), and
// every connection and stream id a line names.
struct JournalReplay {
  EffectKeyTable keys;
  NetIds net_ids;
};

class JournalReader {
 public:
  // The next bytes of the file. A whole line that is not UTF-8 fails, with "not valid UTF-8 at
  // byte offset N" (N from the start of the file); the reader is then of no further use.
  base::Status feed(std::string_view bytes);
  // The bytes fed up to and including the last line feed: what follows is a torn record.
  std::uint64_t complete_bytes() const { return line_start_; }
  std::uint64_t fed_bytes() const { return fed_; }
  // The end of the file: what follows the last line feed is not read, whatever its bytes.
  JournalReplay finish() &&;

 private:
  void end_line(std::string_view line, std::uint64_t offset);
  // Holds the start of a line that continues in the next piece.
  void hold(std::string_view piece);
  // The first bad byte of `text`, which starts at `offset` in the file.
  void check_utf8(std::string_view text, std::uint64_t offset);

  JournalReplay replay_;
  std::uint64_t fed_ = 0;
  std::uint64_t line_start_ = 0;      // the file offset where the current line starts
  std::string held_;                  // the current line's bytes so far (of an overlong one, its tail)
  std::uint64_t held_from_ = 0;       // the file offset of held_[0]
  bool overlong_ = false;             // the current line is longer than any record
  std::optional<std::uint64_t> bad_;  // the first byte of the current line that is not UTF-8
};

}  // namespace orv::broker
