#pragma once
// The reader of a translation child's output: one key command per line, put on the queue the
// inject thread takes them from. Whatever the child prints, what it costs the broker stays
// bounded: a line is kept only up to TRANSLATION_LINE_LIMIT bytes, key commands are queued only
// while an injection is open and at most TRANSLATION_KEY_QUEUE_DEPTH of them wait (a full queue
// holds the reader back, and the child behind its pipe), each byte of output is looked at once,
// and the diagnostic lines a child causes keep to a rate.
//
//   auto gate = std::make_shared<KeyGate>();          // the inject thread opens it per injection
//   translation_reader_loop(std::move(out), keys, stop, &wake, gate.get());

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/diag.hpp"
#include "base/queue.hpp"
#include "broker/translation/proto.hpp"
#include "platform/fd.hpp"

namespace orv::broker::translation {

// The longest text a key command is meant to carry, and the longest line the reader keeps: the
// command's own JSON, escapes and blanks fit in the few KiB beyond it. A longer line is dropped
// up to its end.
inline constexpr std::size_t TRANSLATION_TEXT_COMMAND_MAX = 64 * 1024;
inline constexpr std::size_t TRANSLATION_LINE_LIMIT = TRANSLATION_TEXT_COMMAND_MAX + 4 * 1024;
// Key commands waiting for the inject thread; with that many the reader waits for room.
inline constexpr std::size_t TRANSLATION_KEY_QUEUE_DEPTH = 256;
// Diagnostic lines one child may cause each second, and the bytes of text in them.
inline constexpr std::size_t TRANSLATION_DIAG_LINES_PER_SECOND = 10;
inline constexpr std::size_t TRANSLATION_DIAG_BYTES_PER_SECOND = 128 * 1024;

// Whether an injection is open, so that the child's key commands are wanted. Set by the inject
// thread, read by the reader.
struct KeyGate {
  std::atomic<bool> open{false};
};

// A budget of diagnostic lines per second. Lines beyond it are counted, not written, and the
// count goes out in one line of its own with the next line allowed (or at the end).
class DiagRate {
 public:
  using Clock = std::chrono::steady_clock;

  // `about` names what the lines are about in the count's line ("the translation child").
  explicit DiagRate(base::DiagTag suppressed_tag = "TRANSLATION_BIN_DIAG_SUPPRESSED: ",
                    std::string_view about = "the translation child")
      : suppressed_tag_(suppressed_tag), about_(about) {}

  // Writes the line when the budget of its second allows it.
  void write(base::DiagTag tag, std::string_view text);
  // Says how many lines were left out, if any.
  void flush_suppressed();

 private:
  Clock::time_point window_start_{};
  std::size_t lines_ = 0;
  std::size_t bytes_ = 0;
  std::uint64_t suppressed_ = 0;
  base::DiagTag suppressed_tag_;
  std::string_view about_;
};

// Splits a byte stream into lines, looking at each byte once. A line longer than `limit` is
// reported once and skipped up to its line feed.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t limit) : limit_(limit) {}

  // Calls `on_line(std::string_view)` for each whole line (without its line feed) and
  // `on_too_long()` once for each line dropped; stops early once `on_line` returns false.
  // Returns false when it stopped early.
  template <class OnLine, class OnTooLong>
  bool feed(base::ByteView chunk, OnLine&& on_line, OnTooLong&& on_too_long);

  // What is left after the last line feed, unless it is being dropped.
  std::string_view rest() const { return dropping_ ? std::string_view() : std::string_view(pending_); }

 private:
  std::size_t limit_;
  std::string pending_;
  bool dropping_ = false;
};

template <class OnLine, class OnTooLong>
bool LineSplitter::feed(base::ByteView chunk, OnLine&& on_line, OnTooLong&& on_too_long) {
  std::string_view data(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  while (!data.empty()) {
    const std::size_t feed_at = data.find('\n');
    const std::string_view part = data.substr(0, feed_at);
    if (!dropping_ && pending_.size() + part.size() > limit_) {
      on_too_long();
      pending_.clear();
      dropping_ = true;
    }
    if (feed_at == std::string_view::npos) {
      if (!dropping_) pending_.append(part);
      return true;
    }
    data.remove_prefix(feed_at + 1);
    if (dropping_) {
      dropping_ = false;
      continue;
    }
    bool go_on = true;
    if (pending_.empty()) {
      go_on = on_line(part);
    } else {
      pending_.append(part);
      go_on = on_line(std::string_view(pending_));
      pending_.clear();
    }
    if (!go_on) return false;
  }
  return true;
}

// The output reader thread's body: one key command per line; ends at the end of the output, at
// a read error or a line that is not UTF-8, or when nobody takes key commands any more. With a
// `wake` event it also ends once `stop` is requested and the event raised, however much output
// keeps coming (a process the child left behind may hold the output open). Without a `gate`
// every command is wanted.
void translation_reader_loop(platform::Fd stdout_pipe, base::QueueSender<KeyCmd> keys,
                             const std::stop_token& stop = {}, const platform::Fd* wake = nullptr,
                             const KeyGate* gate = nullptr);

}  // namespace orv::broker::translation
