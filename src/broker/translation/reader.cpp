#include "broker/translation/reader.hpp"

#include <string>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "platform/fd_io.hpp"
#include "platform/fd_wait.hpp"

namespace orv::broker::translation {
namespace {

constexpr std::size_t READ_BUFFER = 8192;
constexpr std::chrono::milliseconds GATE_LOOK{100};

// Waits until the child's output can be read; false once the reader's owner asked it to stop.
bool wait_for_output(const platform::Fd& out, const platform::Fd& wake, const std::stop_token& stop) {
  while (!platform::wait_unless_woken(out.get(), platform::Readiness::Readable, wake))
    if (stop.stop_requested()) return false;
  return !stop.stop_requested();
}

// One reader's state beside its input: where commands go, and what it has said about them.
class KeyLines {
 public:
  KeyLines(base::QueueSender<KeyCmd>& keys, const KeyGate* gate, const std::stop_token& stop)
      : keys_(keys), gate_(gate), stop_(stop) {}

  // Handles one line; false once reading must end.
  bool line(std::string_view raw) {
    // Output that is not text ends the conversation, as a broken pipe would.
    if (!base::is_valid_utf8(raw)) return false;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = base::trim_unicode_space(raw);
    if (line.empty()) return true;
    auto cmd = decode_key_cmd(line);
    if (!cmd.ok()) {
      rate_.write("TRANSLATION_BIN_BAD_LINE: ", cmd.error().message + ": " + std::string(line));
      return true;
    }
    return offer(std::move(*cmd));
  }

  void too_long() {
    rate_.write("TRANSLATION_BIN_LINE_TOO_LONG: ",
                "dropped a line longer than " + std::to_string(TRANSLATION_LINE_LIMIT) + " bytes");
  }

  void finish() { rate_.flush_suppressed(); }

 private:
  // While an injection is open a full queue holds the reader back, and with it the child behind
  // its pipe, so no key it types is lost; the wait looks at the gate and the stop request every
  // tenth of a second. Keys that come while no injection is open are dropped.
  bool offer(KeyCmd cmd) {
    while (!gate_ || gate_->open.load(std::memory_order_acquire)) {
      const auto offered = keys_.offer_until(std::move(cmd), std::chrono::steady_clock::now() + GATE_LOOK);
      if (offered == base::OfferResult::Closed) return false;
      if (offered == base::OfferResult::Accepted) {
        dropping_ = false;
        return true;
      }
      if (stop_.stop_requested()) return false;
    }
    // One line for each run of dropped commands, not one per command.
    if (!dropping_) {
      rate_.write("TRANSLATION_BIN_KEYS_DROPPED: ", "key commands while no injection is open; dropping them");
      dropping_ = true;
    }
    return true;
  }

  base::QueueSender<KeyCmd>& keys_;
  const KeyGate* gate_;
  const std::stop_token& stop_;
  DiagRate rate_;
  bool dropping_ = false;
};

}  // namespace

void DiagRate::write(base::DiagTag tag, std::string_view text) {
  const auto now = Clock::now();
  if (now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    lines_ = 0;
    bytes_ = 0;
  }
  if (lines_ >= TRANSLATION_DIAG_LINES_PER_SECOND || bytes_ >= TRANSLATION_DIAG_BYTES_PER_SECOND) {
    ++suppressed_;
    return;
  }
  flush_suppressed();
  ++lines_;
  bytes_ += text.size();
  base::diag_line(tag, text);
}

void DiagRate::flush_suppressed() {
  if (suppressed_ == 0) return;
  base::diag_line(suppressed_tag_, std::to_string(std::exchange(suppressed_, 0)) + " lines about " +
                                       std::string(about_) + " left out (more than " +
                                       std::to_string(TRANSLATION_DIAG_LINES_PER_SECOND) + " a second)");
}

void translation_reader_loop(platform::Fd stdout_pipe, base::QueueSender<KeyCmd> keys,
                             const std::stop_token& stop, const platform::Fd* wake, const KeyGate* gate) {
  std::vector<std::uint8_t> buffer(READ_BUFFER);
  LineSplitter lines(TRANSLATION_LINE_LIMIT);
  KeyLines handler(keys, gate, stop);
  auto on_line = [&](std::string_view line) { return handler.line(line); };
  auto on_too_long = [&] { handler.too_long(); };
  for (;;) {
    // Looked at before every read, so output that never pauses cannot keep the reader going.
    if (stop.stop_requested()) break;
    if (wake && !wait_for_output(stdout_pipe, *wake, stop)) break;
    auto n = platform::read_some(stdout_pipe, buffer);
    if (!n.ok() || *n == 0) {
      // A last line without its line feed still counts.
      if (!lines.rest().empty()) handler.line(lines.rest());
      break;
    }
    if (!lines.feed(base::ByteView(buffer.data(), *n), on_line, on_too_long)) break;
  }
  handler.finish();
}

}  // namespace orv::broker::translation
