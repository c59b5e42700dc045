// The translation child: line protocol, key names, capture buffer, the input queue's
// backpressure, and scripted children driving injections, commits and faults.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/eventually.hpp"
#include "../support/pipe_feed.hpp"
#include "../support/run_within.hpp"
#include "../support/store_temp_home.hpp"
#include "../support/thread_count.hpp"
#include "base/decimal.hpp"
#include "base/queue.hpp"
#include "broker/input.hpp"
#include "broker/translation/capture_window.hpp"
#include "broker/translation/inject_thread.hpp"
#include "broker/translation/proto.hpp"
#include "broker/translation/translator.hpp"
#include "store/info.hpp"
#include "store/perch.hpp"
#include "support/process_ended.hpp"

namespace orv::broker::translation {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using testsupport::eventually;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TempHome;

// ---------------------------------------------------------------------------------------------
// Key names

struct KeyCase {
  std::string name;
  std::optional<std::string> bytes;
};

TEST(KeyBytes, TableOfCases) {
  const std::vector<KeyCase> cases = {
      {"enter", "\r"},
      {"Enter", "\r"},
      {"  ENTER  ", "\r"},
      {"return", "\r"},
      {"cr", "\r"},
      {"newline", "\n"},
      {"lf", "\n"},
      {"tab", "\t"},
      {"esc", "\x1b"},
      {"escape", "\x1b"},
      {"backspace", "\x7f"},
      {"bs", "\x7f"},
      {"space", " "},
      {"up", "\x1b[A"},
      {"down", "\x1b[B"},
      {"right", "\x1b[C"},
      {"left", "\x1b[D"},
      {"home", "\x1b[H"},
      {"end", "\x1b[F"},
      {"pageup", "\x1b[5~"},
      {"pgup", "\x1b[5~"},
      {"pagedown", "\x1b[6~"},
      {"pgdn", "\x1b[6~"},
      {"delete", "\x1b[3~"},
      {"del", "\x1b[3~"},
      {"insert", "\x1b[2~"},
      {"ins", "\x1b[2~"},
      {"page up", std::nullopt},
      {"ctrl+c", "\x03"},
      {"CTRL+C", "\x03"},
      {"c-c", "\x03"},
      {"C-C", "\x03"},
      {"ctrl+z", "\x1a"},
      {"ctrl+a", "\x01"},
      {"ctrl+space", std::string(1, '\0')},
      {"ctrl+?", "\x7f"},
      {"ctrl+@", std::string(1, '\0')},
      {"ctrl+[", "\x1b"},
      {"ctrl+\\", "\x1c"},
      {"ctrl+]", "\x1d"},
      {"ctrl+^", "\x1e"},
      {"ctrl+_", "\x1f"},
      {"ctrl+1", std::nullopt},
      {"ctrl+ab", std::nullopt},
      {"ctrl+", std::nullopt},
      {"c-", std::nullopt},
      {"A", "A"},
      {"a", "a"},
      {"c", "c"},
      {" x ", "x"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"ab", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = key_bytes(c.name);
    if (c.bytes) {
      ASSERT_TRUE(got.has_value()) << "name '" << c.name << "'";
      EXPECT_EQ(std::string(base::as_text(*got)), *c.bytes) << "name '" << c.name << "'";
    } else {
      EXPECT_FALSE(got.has_value()) << "name '" << c.name << "'";
    }
  }
}

TEST(KeyBytes, CtrlByteDirectly) {
  EXPECT_EQ(ctrl_byte("space"), std::optional<std::uint8_t>(0));
  EXPECT_EQ(ctrl_byte("m"), std::optional<std::uint8_t>(0x0d));
  EXPECT_EQ(ctrl_byte("M"), std::optional<std::uint8_t>(0x0d));
  EXPECT_EQ(ctrl_byte("1"), std::nullopt);
  EXPECT_EQ(ctrl_byte(""), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Line protocol

TEST(KeyCmdDecode, KindsInOrder) {
  EXPECT_EQ(*decode_key_cmd(R"({"key":"enter"})"), KeyCmd{KeyCmd::Key{"enter"}});
  EXPECT_EQ(*decode_key_cmd(R"({"text":"ls -l"})"), KeyCmd{KeyCmd::Text{"ls -l"}});
  EXPECT_EQ(*decode_key_cmd(R"({"delay_ms":20})"), KeyCmd{KeyCmd::Delay{20}});
  EXPECT_EQ(*decode_key_cmd(R"({"delay_ms":18446744073709551615})"),
            KeyCmd{KeyCmd::Delay{18446744073709551615ull}});
  EXPECT_EQ(*decode_key_cmd(R"({"commit":true})"), KeyCmd{KeyCmd::Commit{true}});
  EXPECT_EQ(*decode_key_cmd(R"({"commit":false})"), KeyCmd{KeyCmd::Commit{false}});
  // Both key and text: the first kind wins; other members are ignored.
  EXPECT_EQ(*decode_key_cmd(R"({"text":"t","key":"k"})"), KeyCmd{KeyCmd::Key{"k"}});
  EXPECT_EQ(*decode_key_cmd(R"({"key":"k","extra":1})"), KeyCmd{KeyCmd::Key{"k"}});
  // A text of the wrong type falls through to a later kind that fits.
  EXPECT_EQ(*decode_key_cmd(R"({"text":5,"commit":true})"), KeyCmd{KeyCmd::Commit{true}});
}

TEST(KeyCmdDecode, NoKindFits) {
  const std::string no_kind = "data did not match any variant of untagged enum KeyCmd";
  for (const char* line : {R"({"delay_ms":-5})", R"({"delay_ms":1.5})", R"({"delay_ms":"5"})", R"({})",
                           R"({"commit":1})", R"([1,2])", R"("enter")", R"(null)"}) {
    auto got = decode_key_cmd(line);
    ASSERT_FALSE(got.ok()) << line;
    EXPECT_EQ(got.error().message, no_kind) << line;
  }
  auto not_json = decode_key_cmd("not json");
  ASSERT_FALSE(not_json.ok());
  EXPECT_NE(not_json.error().message, no_kind);
  EXPECT_FALSE(not_json.error().message.empty());
}

TEST(ToBinaryEncode, CompactTaggedLines) {
  EXPECT_EQ(*encode_to_binary(ToBinary{ToBinary::Input{}}), R"({"type":"input"})");
  EXPECT_EQ(*encode_to_binary(ToBinary{ToBinary::Init{"", ""}}),
            R"({"type":"init","endpoint_id":"","node":""})");
  EXPECT_EQ(*encode_to_binary(ToBinary{ToBinary::Init{"ep", "box"}}),
            R"({"type":"init","endpoint_id":"ep","node":"box"})");
  EXPECT_EQ(*encode_to_binary(ToBinary{ToBinary::Event{"say \"hi\"\n"}}),
            R"({"type":"event","envelope":"say \"hi\"\n"})");
}

// ---------------------------------------------------------------------------------------------
// Configuration

TEST(Config, DecimalFormat) {
  EXPECT_EQ(base::parse_u64_decimal("8"), 8u);
  EXPECT_EQ(base::parse_u64_decimal("+8"), 8u);
  EXPECT_EQ(base::parse_u64_decimal("0"), 0u);
  EXPECT_EQ(base::parse_u64_decimal("18446744073709551615"), 18446744073709551615ull);
  for (const char* bad : {"", " 8", "8 ", "-1", "abc", "+", "18446744073709551616", "1e3"}) {
    EXPECT_EQ(base::parse_u64_decimal(bad), std::nullopt) << bad;
  }
}

TEST(Config, InputQueueDepth) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t depth;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 4096},
                                         {"0", 4096},
                                         {"", 4096},
                                         {" 8", 4096},
                                         {"-1", 4096},
                                         {"abc", 4096},
                                         {"99999999999999999999999", 4096},
                                         {"+8", 8},
                                         {"8", 8}}) {
    ScopedEnv env("ORV_INPUT_QUEUE_DEPTH", c.value);
    EXPECT_EQ(input_queue_depth(), c.depth) << c.value.value_or("<unset>");
  }
}

TEST(Config, CommitDeadline) {
  {
    ScopedEnv env("ORV_INJECT_COMMIT_DEADLINE_MS", std::nullopt);
    EXPECT_EQ(inject_commit_deadline(), 5000ms);
  }
  {
    ScopedEnv env("ORV_INJECT_COMMIT_DEADLINE_MS", "abc");
    EXPECT_EQ(inject_commit_deadline(), 5000ms);
  }
  {
    ScopedEnv env("ORV_INJECT_COMMIT_DEADLINE_MS", "0");
    EXPECT_EQ(inject_commit_deadline(), 0ms);
  }
  {
    ScopedEnv env("ORV_INJECT_COMMIT_DEADLINE_MS", "+250");
    EXPECT_EQ(inject_commit_deadline(), 250ms);
  }
}

// ---------------------------------------------------------------------------------------------
// Capture buffer

TEST(CaptureBuffer, WindowClosesOnlyWhenEmpty) {
  CaptureBuffer buffer;
  EXPECT_EQ(buffer.append(base::to_bytes("x")), CaptureResult::NotOpen);
  EXPECT_TRUE(buffer.bytes.empty());
  buffer.open();
  EXPECT_EQ(buffer.append(base::to_bytes("ab")), CaptureResult::Held);
  EXPECT_EQ(buffer.append(base::to_bytes("c")), CaptureResult::Held);
  auto held = buffer.take();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(std::string(base::as_text(held->bytes)), "abc");
  EXPECT_TRUE(buffer.window_open);
  EXPECT_EQ(buffer.append(base::to_bytes("d")), CaptureResult::Held);
  EXPECT_EQ(std::string(base::as_text(buffer.take()->bytes)), "d");
  EXPECT_FALSE(buffer.take().has_value());
  EXPECT_FALSE(buffer.window_open);
  EXPECT_EQ(buffer.append(base::to_bytes("e")), CaptureResult::NotOpen);
  buffer.open();
  EXPECT_TRUE(buffer.window_open);
  EXPECT_TRUE(buffer.bytes.empty());
}

// The window holds at most its bound in bytes; what does not fit is refused, not kept, and what
// fits after it still is.
TEST(CaptureBuffer, HoldsAtMostItsBoundInBytes) {
  CaptureBuffer buffer;
  buffer.limit = 4;
  buffer.open();
  EXPECT_EQ(buffer.append(base::to_bytes("abc")), CaptureResult::Held);
  EXPECT_EQ(buffer.append(base::to_bytes("de")), CaptureResult::Full);
  EXPECT_EQ(buffer.append(base::to_bytes("d")), CaptureResult::Held);
  EXPECT_EQ(buffer.append(base::to_bytes("")), CaptureResult::Held);
  EXPECT_EQ(buffer.append(base::to_bytes("e")), CaptureResult::Full);
  EXPECT_EQ(std::string(base::as_text(buffer.take()->bytes)), "abcd");
  EXPECT_EQ(buffer.append(base::to_bytes("efgh")), CaptureResult::Held);
  EXPECT_EQ(buffer.append(base::to_bytes("toolong")), CaptureResult::Full);
}

// An input queue whose chunks the test reads instead of a terminal.
struct TestQueue {
  std::shared_ptr<InputQueue> queue = std::make_shared<InputQueue>();
  base::QueueReceiver<Bytes> rx;

  explicit TestQueue(std::size_t depth, std::string endpoint = "") {
    auto [tx, receiver] = base::make_bounded_queue<Bytes>(depth);
    queue->sender = std::move(tx);
    queue->endpoint = std::move(endpoint);
    rx = std::move(receiver);
  }

  // The next chunk, or none after a generous deadline. Its bytes go back to the queue's room,
  // as the terminal's writer gives them back.
  std::optional<std::string> next(std::chrono::milliseconds limit = testsupport::PEER_DEADLINE) {
    Bytes chunk;
    if (rx.receive_for(limit, chunk) != base::ReceiveStatus::Item) return std::nullopt;
    queue->room->give(chunk.size());
    return std::string(base::as_text(chunk));
  }
};

// A stop that never comes.
const std::stop_token NO_STOP{};

std::chrono::steady_clock::time_point far_off() {
  return std::chrono::steady_clock::now() + testsupport::PEER_DEADLINE;
}

TEST(CaptureWindow, CloseMovesEverythingAndCloses) {
  TestQueue q(16);
  CaptureCell cell;
  cell.open();
  ASSERT_EQ(cell.append(base::to_bytes("held")), CaptureResult::Held);
  close_capture_window(cell, *q.queue, far_off(), NO_STOP);
  EXPECT_FALSE(cell.window_open());
  EXPECT_EQ(q.next(), "held");
  EXPECT_EQ(q.rx.size(), 0u);
}

// Held input that meets a full queue at the close waits for room on the closing thread, and
// its answer says it was queued only once it was.
TEST(CaptureWindow, HeldInputWaitsForRoomAtTheClose) {
  TestQueue q(1);
  ASSERT_TRUE(enqueue_input(*q.queue, base::to_bytes("key")));
  CaptureCell cell;
  cell.open();
  auto verdict = std::make_shared<HeldVerdict>();
  ASSERT_EQ(cell.append(base::to_bytes("held"), verdict), CaptureResult::Held);
  std::thread closer([&] { close_capture_window(cell, *q.queue, far_off(), NO_STOP); });
  ASSERT_TRUE(eventually([&] { return cell.held().empty(); }));
  EXPECT_EQ(q.next(), "key");
  EXPECT_EQ(q.next(), "held");
  closer.join();
  EXPECT_EQ(verdict->wait(), base::OfferResult::Accepted);
  EXPECT_FALSE(cell.window_open());
}

// Held input that finds no room by the deadline is refused, and so is everything held after
// it: none of it is queued, and each answer says so.
TEST(CaptureWindow, HeldInputWithoutRoomIsRefusedWhole) {
  TestQueue q(1);
  ASSERT_TRUE(enqueue_input(*q.queue, base::to_bytes("key")));
  CaptureCell cell;
  cell.open();
  auto first = std::make_shared<HeldVerdict>();
  auto second = std::make_shared<HeldVerdict>();
  ASSERT_EQ(cell.append(base::to_bytes("one"), first), CaptureResult::Held);
  std::thread closer(
      [&] { close_capture_window(cell, *q.queue, std::chrono::steady_clock::now() + 300ms, NO_STOP); });
  ASSERT_TRUE(eventually([&] { return cell.held().empty(); }));
  const CaptureResult later = cell.append(base::to_bytes("two"), second);
  closer.join();
  EXPECT_EQ(first->wait(), base::OfferResult::Full);
  // "two" came while the window was still open, and was refused with it, or after it closed.
  if (later == CaptureResult::Held) {
    EXPECT_EQ(second->wait(), base::OfferResult::Full);
  }
  EXPECT_FALSE(cell.window_open());
  EXPECT_EQ(q.next(), "key");
  EXPECT_EQ(q.rx.size(), 0u);
  // A window that goes with answers still owed settles them as gone with the session.
  auto owed = std::make_shared<HeldVerdict>();
  {
    CaptureCell gone;
    gone.open();
    ASSERT_EQ(gone.append(base::to_bytes("x"), owed), CaptureResult::Held);
  }
  EXPECT_EQ(owed->wait(), base::OfferResult::Closed);
}

// ---------------------------------------------------------------------------------------------
// Input queue and backpressure

class Backpressure : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = store::session_dir("bp-session");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    std::filesystem::create_directories(dir_);
    store::InfoJson info;
    info.id = "bp-session";
    info.started = "now";
    info.pid = store::PidValue{std::uint32_t{1}};
    info.session_id = "1";
    info.state = "running";
    ASSERT_TRUE(store::write_info(dir_, info).ok());
  }
  std::optional<bool> flag_in_file() {
    auto info = store::read_info(dir_);
    if (!info) return std::nullopt;
    return info->input_backpressure;
  }

  TempHome home_;
  std::filesystem::path dir_;
};

TEST_F(Backpressure, FullQueueRaisesFlagAndMirrorsIt) {
  TestQueue q(2, "bp-session");
  EXPECT_TRUE(enqueue_input(*q.queue, base::to_bytes("1")));
  EXPECT_TRUE(enqueue_input(*q.queue, base::to_bytes("2")));
  EXPECT_FALSE(q.queue->backpressure.load());
  EXPECT_EQ(flag_in_file(), std::nullopt);

  EXPECT_EQ(offer_input(*q.queue, base::to_bytes("3")), base::OfferResult::Full);
  EXPECT_TRUE(q.queue->backpressure.load());
  EXPECT_EQ(flag_in_file(), std::optional<bool>(true));

  // A later refusal writes nothing: remove the field by hand and see it stay away.
  ASSERT_TRUE(store::update_info_locked(dir_, [](store::InfoJson& i) { i.input_backpressure.reset(); }).ok());
  EXPECT_FALSE(enqueue_input(*q.queue, base::to_bytes("4")));
  EXPECT_EQ(flag_in_file(), std::nullopt);
  ASSERT_TRUE(store::update_info_locked(dir_, [](store::InfoJson& i) { i.input_backpressure = true; }).ok());

  // The first accepted chunk clears flag and field.
  EXPECT_EQ(q.next(), "1");
  EXPECT_TRUE(enqueue_input(*q.queue, Bytes{}));
  EXPECT_FALSE(q.queue->backpressure.load());
  EXPECT_EQ(flag_in_file(), std::nullopt);
  EXPECT_EQ(q.next(), "2");
  EXPECT_EQ(q.next(), "");
}

TEST_F(Backpressure, ClosedQueueLeavesFlag) {
  TestQueue q(1, "bp-session");
  q.rx.close();
  EXPECT_EQ(offer_input(*q.queue, base::to_bytes("x")), base::OfferResult::Closed);
  EXPECT_FALSE(q.queue->backpressure.load());
  EXPECT_EQ(flag_in_file(), std::nullopt);
}

TEST_F(Backpressure, EmptyEndpointNeverTouchesInfo) {
  TestQueue q(1, "");
  EXPECT_TRUE(enqueue_input(*q.queue, base::to_bytes("1")));
  EXPECT_FALSE(enqueue_input(*q.queue, base::to_bytes("2")));
  EXPECT_TRUE(q.queue->backpressure.load());
  EXPECT_EQ(flag_in_file(), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// The child's output reader

// What the reader made of a child's whole output: the commands it queued and its diagnostic
// lines.
struct ReaderRun {
  std::vector<KeyCmd> commands;
  std::string diag;
  bool closed = false;  // the queue was closed once the output ended
};

ReaderRun read_child_output(const std::string& out, const KeyGate* gate = nullptr) {
  ReaderRun run;
  // Written while the reader reads, so the output may be longer than the pipe holds.
  testsupport::PipeFeed writer(out);
  if (!writer.read.valid()) return run;

  auto [tx, rx] = base::make_bounded_queue<KeyCmd>(TRANSLATION_KEY_QUEUE_DEPTH);
  testing::internal::CaptureStderr();
  translation_reader_loop(std::move(writer.read), std::move(tx), {}, nullptr, gate);
  run.diag = testing::internal::GetCapturedStderr();
  writer.join();
  KeyCmd cmd;
  while (rx.try_receive(cmd) == base::ReceiveStatus::Item) run.commands.push_back(cmd);
  run.closed = rx.try_receive(cmd) == base::ReceiveStatus::Closed;
  return run;
}

TEST(TranslationReader, DecodesLinesAndSkipsBadOnes) {
  const ReaderRun run = read_child_output(
      "{\"key\":\"enter\"}\r\n"
      "\n"
      "    \n"
      "not json\n"
      "  {\"text\":\"ab\"}  \n"
      "{\"delay_ms\":1.5}\n"
      "{\"commit\":false}");  // no final line feed
  EXPECT_EQ(run.commands, (std::vector<KeyCmd>{KeyCmd{KeyCmd::Key{"enter"}}, KeyCmd{KeyCmd::Text{"ab"}},
                                               KeyCmd{KeyCmd::Commit{false}}}));
  EXPECT_THAT(run.diag, testing::HasSubstr(": not json\n"));
  EXPECT_THAT(run.diag, testing::HasSubstr("TRANSLATION_BIN_BAD_LINE: "));
  EXPECT_THAT(
      run.diag,
      testing::HasSubstr("TRANSLATION_BIN_BAD_LINE: data did not match any variant of untagged enum KeyCmd: "
                         "{\"delay_ms\":1.5}\n"));
  EXPECT_TRUE(run.closed);
}

// A child's bad line is quoted escaped: its title, clear-screen and colour sequences and any
// forged line never reach the operator's terminal.
TEST(TranslationReader, BadLineIsQuotedWithoutItsControlCharacters) {
  const ReaderRun run = read_child_output("\x1b]0;owned\x07\x1b[2J\x1b[31mred\rPAIRED: fake\n");
  EXPECT_THAT(run.diag, testing::HasSubstr("TRANSLATION_BIN_BAD_LINE: "));
  EXPECT_THAT(run.diag, testing::HasSubstr("\\x1b]0;owned\\x07\\x1b[2J\\x1b[31mred\\rPAIRED: fake\n"));
  EXPECT_EQ(run.diag.find('\x1b'), std::string::npos);
  EXPECT_EQ(run.diag.find('\r'), std::string::npos);
  EXPECT_EQ(std::count(run.diag.begin(), run.diag.end(), '\n'), 1);
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string repeated(const std::string& line, std::size_t times) {
  std::string out;
  out.reserve(line.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += line;
  return out;
}

// A child that prints key commands while nobody asked it to type costs nothing: they are
// dropped with one line for the whole run.
TEST(TranslationReader, KeysOutsideAnInjectionAreDroppedWithOneLinePerBurst) {
  KeyGate gate;
  const std::string keys = repeated("{\"text\":\"x\"}\n", 5000);
  ReaderRun closed = read_child_output(keys, &gate);
  EXPECT_TRUE(closed.commands.empty());
  EXPECT_EQ(count_of(closed.diag, "TRANSLATION_BIN_KEYS_DROPPED: "), 1u) << closed.diag;
  EXPECT_EQ(count_of(closed.diag, "\n"), 1u);
}

// While an injection is open, a child that types far more than the queue holds, faster than
// the keys are played, loses none of them: the reader waits for room. Once the injection
// closes, a reader waiting for room lets go.
TEST(TranslationReader, AnOpenInjectionGetsEveryKeyHoweverMany) {
  KeyGate gate;
  gate.open = true;
  constexpr std::size_t KEYS = 5000;
  testsupport::PipeFeed child(repeated("{\"text\":\"x\"}\n", KEYS) + repeated("{\"text\":\"late\"}\n", KEYS));
  ASSERT_TRUE(child.read.valid());
  auto [tx, rx] = base::make_bounded_queue<KeyCmd>(TRANSLATION_KEY_QUEUE_DEPTH);
  // Plays the keys slowly, the way delays between keys would, then closes the injection.
  std::size_t played = 0;
  std::thread inject([&gate, &played, rx = std::move(rx)]() mutable {
    while (played < KEYS) {
      auto cmd = rx.receive();
      if (!cmd) return;
      ASSERT_EQ(*cmd, (KeyCmd{KeyCmd::Text{"x"}}));
      if (++played % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    gate.open = false;
    while (rx.receive()) {
    }
  });
  testing::internal::CaptureStderr();
  translation_reader_loop(std::move(child.read), std::move(tx), {}, nullptr, &gate);
  const std::string diag = testing::internal::GetCapturedStderr();
  inject.join();
  child.join();
  EXPECT_EQ(played, KEYS);
  EXPECT_EQ(count_of(diag, "TRANSLATION_BIN_KEYS_DROPPED: "), 1u) << diag;
}

// A line that never ends is neither kept nor scanned again and again: the reader drops it up to
// its line feed, says so once, and goes on with the next line.
TEST(TranslationReader, OverlongLineIsDroppedUpToItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  platform::Fd read_end(fds[0]);
  platform::Fd write_end(fds[1]);
  std::thread writer([fd = std::move(write_end)] {
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) (void)::write(fd.get(), block.data(), block.size());
    const std::string tail = "\n{\"text\":\"after\"}\n";
    (void)::write(fd.get(), tail.data(), tail.size());
  });
  auto [tx, rx] = base::make_bounded_queue<KeyCmd>(TRANSLATION_KEY_QUEUE_DEPTH);
  testing::internal::CaptureStderr();
  translation_reader_loop(std::move(read_end), std::move(tx));
  const std::string diag = testing::internal::GetCapturedStderr();
  writer.join();
  EXPECT_EQ(diag, "TRANSLATION_BIN_LINE_TOO_LONG: dropped a line longer than " +
                      std::to_string(TRANSLATION_LINE_LIMIT) + " bytes\n");
  KeyCmd cmd;
  ASSERT_EQ(rx.try_receive(cmd), base::ReceiveStatus::Item);
  EXPECT_EQ(cmd, (KeyCmd{KeyCmd::Text{"after"}}));
  // A line up to the limit still counts.
  const std::string longest = "{\"text\":\"" + std::string(TRANSLATION_TEXT_COMMAND_MAX, 'y') + "\"}";
  ReaderRun kept = read_child_output(longest + "\n");
  ASSERT_EQ(kept.commands.size(), 1u);
  EXPECT_EQ(kept.diag, "");
}

TEST(TranslationReader, LineSplitterLooksAtEachByteOnce) {
  LineSplitter lines(8);
  std::vector<std::string> seen;
  int too_long = 0;
  auto on_line = [&](std::string_view l) {
    seen.emplace_back(l);
    return true;
  };
  auto on_too_long = [&] { ++too_long; };
  for (std::string part : {"ab", "c\nde", "f", "\n123456789", "0abc", "\nok\n", "tail"})
    EXPECT_TRUE(lines.feed(base::as_bytes(part), on_line, on_too_long));
  EXPECT_EQ(seen, (std::vector<std::string>{"abc", "def", "ok"}));
  EXPECT_EQ(too_long, 1);
  EXPECT_EQ(lines.rest(), "tail");
}

// A child printing megabytes of bad lines gets a few of them quoted each second, and a count of
// the rest: every bad line is quoted or counted. The bound follows the seconds the reading
// took, however slow the machine.
TEST(TranslationReader, BadLinesStayWithinARate) {
  constexpr std::size_t BAD = 200000;
  const std::string bad = repeated("this is not a key command at all, not even JSON\n", BAD);
  const auto start = std::chrono::steady_clock::now();
  const ReaderRun run = read_child_output(bad);
  const auto seconds = static_cast<std::size_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count() + 1);
  const std::size_t quoted = count_of(run.diag, "TRANSLATION_BIN_BAD_LINE: ");
  EXPECT_GE(quoted, 1u);
  EXPECT_LE(quoted, seconds * TRANSLATION_DIAG_LINES_PER_SECOND) << seconds;
  std::size_t counted = 0;
  const std::string tag = "TRANSLATION_BIN_DIAG_SUPPRESSED: ";
  for (auto at = run.diag.find(tag); at != std::string::npos; at = run.diag.find(tag, at + 1))
    counted += std::stoul(run.diag.substr(at + tag.size()));
  EXPECT_GE(counted, 1u);
  EXPECT_EQ(quoted + counted, BAD);
}

// ---------------------------------------------------------------------------------------------
// Scripted children

// A shell script in a temporary directory, made executable.
class Script {
 public:
  explicit Script(const std::string& body) {
    path_ = (dir_.path() / "translator.sh").string();
    std::ofstream file(path_);
    file << "#!/bin/sh\n" << body;
    file.close();
    ::chmod(path_.c_str(), 0700);
  }
  const std::string& path() const { return path_; }
  std::filesystem::path log() const { return dir_.path() / "seen.log"; }
  std::string log_text() const {
    std::ifstream in(log());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  TempDir dir_;
  std::string path_;
};

bool child_reaped(TranslationBinary& child) { return child.reaped(); }

// Logs every line it reads; answers each event with "hi", enter, an unknown key and a commit.
std::string committing_script(const std::string& log) {
  return "while IFS= read -r line; do\n"
         "  printf '%s\\n' \"$line\" >> '" +
         log +
         "'\n"
         "  case \"$line\" in\n"
         "    *'\"type\":\"event\"'*) echo '{\"text\":\"hi\"}'; echo '{\"key\":\"enter\"}';\n"
         "                           echo '{\"key\":\"no-such-key\"}'; echo '{\"commit\":false}';;\n"
         "  esac\n"
         "done\n";
}

TEST(TranslationChild, InjectsAndCommits) {
  TempDir logdir;
  auto log = (logdir.path() / "seen.log").string();
  Script script(committing_script(log));
  TestQueue q(64);
  auto translator = start_translation("ep-1", q.queue, script.path());
  ASSERT_NE(translator, nullptr);

  ASSERT_EQ(translator->text_sender.offer(std::string("type this")), base::OfferResult::Accepted);
  EXPECT_EQ(q.next(), "hi");
  EXPECT_EQ(q.next(), "\r");
  ASSERT_TRUE(eventually([&] { return !translator->capture->window_open(); }));
  EXPECT_FALSE(translator->faulted->load());

  // A second injection is handled the same way.
  ASSERT_EQ(translator->text_sender.offer(std::string("again")), base::OfferResult::Accepted);
  EXPECT_EQ(q.next(), "hi");
  EXPECT_EQ(q.next(), "\r");
  EXPECT_FALSE(translator->faulted->load());

  std::ifstream in(log);
  std::string first;
  ASSERT_TRUE(eventually([&] {
    std::ifstream f(log);
    std::string l;
    return static_cast<bool>(std::getline(f, l));
  }));
  std::getline(in, first);
  EXPECT_EQ(first.substr(0, first.find("\"node\"")), R"({"type":"init","endpoint_id":"ep-1",)");
}

TEST(TranslationChild, CapturedInputFollowsTheChildsKeys) {
  // On an event: type "A", then wait for the next line from the broker before committing.
  Script script(
      "while IFS= read -r line; do\n"
      "  case \"$line\" in\n"
      "    *'\"type\":\"event\"'*) echo '{\"text\":\"A\"}'; IFS= read -r next; echo '{\"text\":\"C\"}';\n"
      "                           echo '{\"commit\":true}';;\n"
      "  esac\n"
      "done\n");
  TestQueue q(64);
  auto translator = start_translation("", q.queue, script.path());
  ASSERT_NE(translator, nullptr);
  ASSERT_EQ(translator->text_sender.offer(std::string("x")), base::OfferResult::Accepted);
  ASSERT_EQ(q.next(), "A");

  // The window is open: brain input is held back.
  EXPECT_EQ(deliver_brain_input(translator.get(), *q.queue, base::to_bytes("B1")),
            base::OfferResult::Accepted);
  EXPECT_EQ(deliver_brain_input(translator.get(), *q.queue, base::to_bytes("B2")),
            base::OfferResult::Accepted);
  EXPECT_EQ(std::string(base::as_text(translator->capture->held())), "B1B2");
  EXPECT_EQ(q.rx.size(), 0u);

  // The "input" notice lets the script commit.
  ASSERT_TRUE(send_to_binary(*translator->child, ToBinary{ToBinary::Input{}},
                             std::chrono::steady_clock::now() + testsupport::PEER_DEADLINE)
                  .ok());
  EXPECT_EQ(q.next(), "C");
  EXPECT_EQ(q.next(), "B1B2");
  ASSERT_TRUE(eventually([&] { return !translator->capture->window_open(); }));
  // Window closed: input goes straight to the queue.
  EXPECT_EQ(deliver_brain_input(translator.get(), *q.queue, base::to_bytes("D")),
            base::OfferResult::Accepted);
  EXPECT_EQ(q.next(), "D");
  EXPECT_FALSE(translator->faulted->load());
}

const char* FAULT_DEADLINE =
    "TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE \u2014 terminating binary, reverting to "
    "raw "
    "inject\n";

// `input_broke`: a write to the child could not finish, and a send to its broken input fails at
// once.
void expect_raw_fallback(Translator& translator, TestQueue& q, bool input_broke = false) {
  EXPECT_TRUE(translator.faulted->load());
  EXPECT_TRUE(translator.text_sender.is_closed());
  EXPECT_EQ(deliver_brain_input(&translator, *q.queue, base::to_bytes("raw")), base::OfferResult::Accepted);
  EXPECT_EQ(q.next(), "raw");
  // The child is gone: nothing more reaches it, and a send does not fail unless the input broke.
  EXPECT_EQ(
      send_to_binary(*translator.child, ToBinary{ToBinary::Input{}}, std::chrono::steady_clock::now() + 1s)
          .ok(),
      !input_broke);
}

TEST(TranslationChild, NoCommitBeforeDeadlineFaults) {
  // Long enough for the script's partial text to arrive first on a busy machine.
  ScopedEnv deadline("ORV_INJECT_COMMIT_DEADLINE_MS", "3000");
  // Types once and never commits; ignores the end of its input so shutdown must kill it.
  Script script(
      "trap '' TERM\n"
      "while IFS= read -r line; do\n"
      "  case \"$line\" in *'\"type\":\"event\"'*) echo '{\"text\":\"partial\"}';; esac\n"
      "done\n"
      "while :; do :; done\n");
  TestQueue q(64);
  testing::internal::CaptureStderr();
  auto translator = start_translation("", q.queue, script.path());
  ASSERT_NE(translator, nullptr);
  ASSERT_EQ(translator->text_sender.offer(std::string("x")), base::OfferResult::Accepted);
  auto typed = q.next();
  // Brain input during the injection is released at the fault, and a text that was waiting
  // for its turn is typed raw rather than dropped.
  EXPECT_EQ(deliver_brain_input(translator.get(), *q.queue, base::to_bytes("brain")),
            base::OfferResult::Accepted);
  ASSERT_EQ(translator->text_sender.offer(std::string("waiting")), base::OfferResult::Accepted);
  bool reaped = eventually([&] { return child_reaped(*translator->child); });
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reaped);
  EXPECT_EQ(typed, "partial");
  EXPECT_EQ(q.next(), "brain");
  EXPECT_EQ(q.next(), "waiting");
  EXPECT_THAT(err, testing::HasSubstr(FAULT_DEADLINE));
  expect_raw_fallback(*translator, q);
}

struct TranslationFaultCase {
  const char* name;
  std::optional<std::string> deadline_ms;  // ORV_INJECT_COMMIT_DEADLINE_MS; none: unset
  std::string script;
  std::string offered;  // the text injected
  const char* fault;    // the line the fault writes
  bool input_broke;     // the fault was a write to the child that could not finish
};

// However the child fails an injection, the broker kills it, says why in one line and types
// from then on raw.
TEST(TranslationChild, FaultsRevertToRawInject) {
  const char* write_failed =
      "TRANSLATION_FAULT: stdin write failed \u2014 terminating binary, reverting to raw inject\n";
  const std::vector<TranslationFaultCase> cases = {
      {"zero deadline: faults at once", "0",
       "while IFS= read -r line; do\n"
       "  case \"$line\" in *'\"type\":\"event\"'*) echo '{\"commit\":true}';; esac\n"
       "done\n",
       "x", FAULT_DEADLINE, false},
      // A delay far beyond the deadline with a commit already waiting behind it.
      {"a delay is cut at the deadline", "300",
       "while IFS= read -r line; do\n"
       "  case \"$line\" in *'\"type\":\"event\"'*) echo '{\"delay_ms\":600000}'; echo '{\"commit\":true}';; "
       "esac\n"
       "done\n",
       "x", FAULT_DEADLINE, false},
      // Exits as soon as it is asked to type: its output ends before any commit.
      {"output ends during an injection", std::nullopt,
       "while IFS= read -r line; do\n"
       "  case \"$line\" in *'\"type\":\"event\"'*) exit 0;; esac\n"
       "done\n",
       "x", FAULT_DEADLINE, false},
      // Never reads its input and ignores the end of it; far more than a pipe holds is offered,
      // so the write cannot finish: a child that stops reading cannot wedge the session.
      {"the child stops reading", "300", "exec sleep 600\n", std::string(1 << 20, 'x'), write_failed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv deadline("ORV_INJECT_COMMIT_DEADLINE_MS", c.deadline_ms);
    Script script(c.script);
    TestQueue q(64);
    testing::internal::CaptureStderr();
    auto translator = start_translation("", q.queue, script.path());
    ASSERT_NE(translator, nullptr);
    ASSERT_EQ(translator->text_sender.offer(std::string(c.offered)), base::OfferResult::Accepted);
    bool reaped = eventually([&] { return child_reaped(*translator->child); });
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reaped);
    EXPECT_THAT(err, testing::HasSubstr(c.fault));
    expect_raw_fallback(*translator, q, c.input_broke);
  }
}

TEST(TranslationChild, StuckWriteTimesOutAndShutdownKills) {
  Script script("exec sleep 600\n");
  auto [tx2, rx2] = base::make_bounded_queue<KeyCmd>(base::UNBOUNDED);
  auto stuck = spawn_translation_binary(script.path(), std::move(tx2));
  ASSERT_TRUE(stuck.ok());
  auto& binary = **stuck;
  auto sent = send_to_binary(binary, ToBinary{ToBinary::Event{std::string(1 << 20, 'y')}},
                             std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind, base::ErrorKind::TimedOut);
  // Once broken, later lines fail at once rather than arriving half-written.
  EXPECT_FALSE(
      send_to_binary(binary, ToBinary{ToBinary::Input{}}, std::chrono::steady_clock::now() + 1s).ok());
  binary.shut_down();
  EXPECT_TRUE(child_reaped(binary));
  binary.shut_down();  // a second shutdown does nothing
}

TEST(TranslationChild, ChildExitingAtEndOfInputIsReapedWithoutKill) {
  Script script("while IFS= read -r line; do :; done\nexit 7\n");
  auto [tx, rx] = base::make_bounded_queue<KeyCmd>(base::UNBOUNDED);
  auto spawned = spawn_translation_binary(script.path(), std::move(tx));
  ASSERT_TRUE(spawned.ok());
  auto binary = *spawned;
  std::optional<platform::Process> process = binary->process();
  binary->shut_down();
  EXPECT_TRUE(child_reaped(*binary));
  auto code = process->wait();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 7u);  // its own exit, not a kill
  EXPECT_TRUE(
      send_to_binary(*binary, ToBinary{ToBinary::Input{}}, std::chrono::steady_clock::now() + 1s).ok());
}

TEST(TranslationChild, DroppingTheTranslatorShutsTheChildDownWithoutFault) {
  Script script("while IFS= read -r line; do :; done\n");
  TestQueue q(4);
  auto translator = start_translation("", q.queue, script.path());
  ASSERT_NE(translator, nullptr);
  auto child = translator->child;
  auto faulted = translator->faulted;
  translator.reset();
  EXPECT_TRUE(eventually([&] { return child_reaped(*child); }));
  EXPECT_FALSE(faulted->load());
}

// A translator that goes in the middle of an injection its child never commits ends it at
// once: the texts still waiting are dropped and counted in one line, and the child is stopped,
// however long the commit deadline.
TEST(TranslationChild, DroppingTheTranslatorEndsAnInjectionAtOnce) {
  ScopedEnv deadline("ORV_INJECT_COMMIT_DEADLINE_MS", "600000");
  TempDir logdir;
  const auto log = (logdir.path() / "seen.log").string();
  Script script("while IFS= read -r line; do printf '%s\\n' \"$line\" >> '" + log + "'; done\n");
  TestQueue q(4);
  testing::internal::CaptureStderr();
  auto translator = start_translation("", q.queue, script.path());
  ASSERT_NE(translator, nullptr);
  for (const char* text : {"first", "second", "third", "fourth"})
    ASSERT_EQ(offer_text(*translator, text), TextOffer::Accepted);
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find("\"first\"") != std::string::npos;
  }));
  auto child = translator->child;
  testsupport::run_within(testsupport::PEER_DEADLINE, "dropping the translator", [&] { translator.reset(); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(child->reaped());
  EXPECT_EQ(count_of(err,
                     "TRANSLATION_TEXTS_DROPPED: 3 texts for the translation child dropped: the session "
                     "ended\n"),
            1u)
      << err;
  EXPECT_EQ(count_of(err, "TRANSLATION_FAULT"), 0u) << err;
}

// The texts waiting for the child hold at most the session's bound in bytes; a text past it is
// refused, and room comes back as the child takes them.
TEST(TranslationChild, WaitingTextsAreBoundedInBytes) {
  ScopedEnv deadline("ORV_INJECT_COMMIT_DEADLINE_MS", "600000");
  Script script("while IFS= read -r line; do :; done\n");
  TestQueue q(4);
  q.queue->room = std::make_shared<ByteRoom>(10);
  auto translator = start_translation("", q.queue, script.path());
  ASSERT_NE(translator, nullptr);
  // The first is taken for an injection that never commits; the rest wait.
  ASSERT_EQ(offer_text(*translator, "taken"), TextOffer::Accepted);
  ASSERT_TRUE(eventually([&] { return translator->capture->window_open(); }));
  EXPECT_EQ(offer_text(*translator, "0123456"), TextOffer::Accepted);
  EXPECT_EQ(offer_text(*translator, "7890"), TextOffer::TooManyBytes);
  EXPECT_EQ(offer_text(*translator, "789"), TextOffer::Accepted);
  EXPECT_EQ(offer_text(*translator, ""), TextOffer::Accepted);
  EXPECT_EQ(offer_text(*translator, "x"), TextOffer::TooManyBytes);
  EXPECT_EQ(offer_text(*translator, "longer than the bound"), TextOffer::TooLarge);
  EXPECT_EQ(translator->text_room->held(), 10u);
  // The capture window has the same bound.
  EXPECT_EQ(deliver_brain_input(translator.get(), *q.queue, base::to_bytes("0123456789")),
            base::OfferResult::Accepted);
  EXPECT_EQ(deliver_brain_input(translator.get(), *q.queue, base::to_bytes("a")), base::OfferResult::Full);
  testing::internal::CaptureStderr();
  translator.reset();
  (void)testing::internal::GetCapturedStderr();
}

std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A child whose own children keep its output open and busy, one of them in a session of its
// own: the end of the translator still ends the child's whole group, stops the reader however
// much output keeps coming, and leaves no thread or descriptor behind.
TEST(TranslationChild, EndStopsTheChildsGroupAndFreesEverything) {
  TempDir dir;
  const std::string pid_file = (dir.path() / "grandchild.pid").string();
  Script script(
      "sh -c 'trap \"\" TERM HUP; while :; do echo \"{\\\"text\\\":\\\"x\\\"}\"; done' &\n"
      "echo $! > '" +
      pid_file + ".tmp'; mv '" + pid_file + ".tmp' '" + pid_file +
      "'\n"
      "setsid sh -c 'while :; do echo \"{\\\"key\\\":\\\"a\\\"}\"; done' &\n"
      "while IFS= read -r line; do :; done\n");
  const std::size_t threads_before = testsupport::thread_count_baseline();
  const std::size_t fds_before = open_fd_count();
  std::int64_t grandchild = 0;
  {
    TestQueue q(64);
    testing::internal::CaptureStderr();
    auto translator = start_translation("", q.queue, script.path());
    ASSERT_NE(translator, nullptr);
    // The script may be between creating the file and writing the number.
    ASSERT_TRUE(eventually([&] {
      std::ifstream(pid_file) >> grandchild;
      return grandchild > 0;
    }));
    testsupport::run_within(testsupport::PEER_DEADLINE, "dropping the translator",
                            [&] { translator.reset(); });
    (void)testing::internal::GetCapturedStderr();
  }
  EXPECT_TRUE(eventually([&] { return testsupport::process_ended(grandchild); })) << grandchild;
  EXPECT_TRUE(testsupport::wait_for_threads_at_most(threads_before, testsupport::PEER_DEADLINE))
      << platform::process_thread_count();
  EXPECT_TRUE(eventually([&] { return open_fd_count() <= fds_before; })) << open_fd_count();
}

TEST(TranslationChild, SpawnFailureDegradesToRaw) {
  TestQueue q(4);
  testing::internal::CaptureStderr();
  auto translator = start_translation("", q.queue, "/nonexistent/orv-translator");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(translator, nullptr);
  EXPECT_THAT(err, testing::HasSubstr("TRANSLATION_SPAWN_FAILED:/nonexistent/orv-translator: "));
  EXPECT_THAT(err, testing::HasSubstr(" \u2014 degrading to raw inject\n"));
  EXPECT_EQ(deliver_brain_input(nullptr, *q.queue, base::to_bytes("raw")), base::OfferResult::Accepted);
  EXPECT_EQ(q.next(), "raw");
}

}  // namespace
}  // namespace orv::broker::translation
