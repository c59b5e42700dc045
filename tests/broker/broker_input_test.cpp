// "input" and "endpoint-input" through a real broker: exactly-once delivery per op id, acks,
// bad requests, backpressure on a full queue, endpoint lookup and the translation child.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/queue.hpp"
#include "broker/effect.hpp"
#include "broker/input.hpp"
#include "broker/session.hpp"
#include "broker/translation/translator.hpp"
#include "broker_fixture.hpp"
#include "ipc/msg.hpp"
#include "platform/env.hpp"
#include "store/info.hpp"
#include "store/perch.hpp"
#include "support/process_ended.hpp"
#include "support/thread_count.hpp"

namespace orv::broker::testing {
namespace {

std::string b64(std::string_view text) {
  return base::b64_encode(base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

base::Json input_payload(std::uint64_t session, std::string_view text,
                         std::optional<std::uint64_t> op = std::nullopt,
                         std::optional<bool> ack = std::nullopt) {
  base::Json j{{"session_id", session}, {"data_b64", b64(text)}};
  if (op) j["op_id"] = *op;
  if (ack) j["ack"] = *ack;
  return j;
}

base::Json endpoint_payload(std::string_view endpoint, std::string_view text) {
  return base::Json{{"endpoint", endpoint}, {"data_b64", b64(text)}};
}

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// One brain's events for a test that waits for answers and program output at once: output is
// gathered whenever it is read, and events passed over while waiting for another kind are kept
// for a later wait, so nothing depends on the order in which answers and output arrive.
class Watch {
 public:
  explicit Watch(ipc::BrainClient& brain) : brain_(brain) {}

  // The first kept or newly read event `pick` accepts; an error event is taken by any wait,
  // so a refused request fails the test at once.
  template <class Pick>
  ipc::BrainEvent next(Pick&& pick) {
    auto accepts = [&](const ipc::BrainEvent& e) { return e.is<base::Error>() || pick(e); };
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (accepts(*it)) {
        ipc::BrainEvent found = std::move(*it);
        kept_.erase(it);
        return found;
      }
    }
    for (int i = 0; i < 100000; ++i) {
      auto event = brain_.next_event();
      if (!event.ok()) {
        ADD_FAILURE() << "event read failed: " << event.error().message;
        return ipc::BrainEvent{base::other_error("read failed: " + event.error().message)};
      }
      if (const auto* o = event->get<ipc::BrainEvent::Output>()) {
        output_.append(o->data.begin(), o->data.end());
        continue;
      }
      if (accepts(*event)) return std::move(event).value();
      kept_.push_back(std::move(event).value());
    }
    ADD_FAILURE() << "no matching event";
    return ipc::BrainEvent{base::other_error("none")};
  }

  template <class T>
  T next_of() {
    auto event = next([](const ipc::BrainEvent& e) { return e.is<T>(); });
    if constexpr (std::is_same_v<T, base::Error>) {
      return *event.template get<T>();
    } else {
      if (const auto* error = event.template get<base::Error>()) {
        ADD_FAILURE() << "error event: " << error->message;
        return T{};
      }
      return *event.template get<T>();
    }
  }

  std::string next_error() { return next_of<base::Error>().message; }

  ipc::EndpointInjected next_injected() {
    auto event = next([](const ipc::BrainEvent& e) {
      const auto* other = e.get<ipc::BrainEvent::Other>();
      return other && other->envelope.kind == "endpoint-injected";
    });
    if (const auto* err = event.get<base::Error>()) {
      ADD_FAILURE() << "error event: " << err->message;
      return {};
    }
    auto decoded =
        base::read_json<ipc::EndpointInjected>(event.get<ipc::BrainEvent::Other>()->envelope.payload);
    EXPECT_TRUE(decoded.ok());
    return decoded.ok() ? *decoded : ipc::EndpointInjected{};
  }

  // Reads until the gathered output holds `needle`; returns all output gathered so far.
  const std::string& output_until(const std::string& needle) {
    while (output_.find(needle) == std::string::npos) {
      auto event = brain_.next_event();
      if (!event.ok()) {
        ADD_FAILURE() << "event read failed waiting for output " << needle << ": " << event.error().message;
        break;
      }
      if (const auto* o = event->get<ipc::BrainEvent::Output>()) {
        output_.append(o->data.begin(), o->data.end());
      } else if (const auto* err = event->get<base::Error>()) {
        ADD_FAILURE() << "error event: " << err->message;
      } else {
        kept_.push_back(std::move(event).value());
      }
    }
    return output_;
  }

  // Waits for the command loop to have handled everything sent before on this connection.
  void sync() {
    ASSERT_TRUE(brain_.send_request("sessions", nullptr).ok());
    (void)next_of<ipc::BrainEvent::Sessions>();
  }

  ipc::BrainClient& brain() { return brain_; }

 private:
  ipc::BrainClient& brain_;
  std::deque<ipc::BrainEvent> kept_;
  std::string output_;
};

// The program of most sessions here: answers each line it reads with "got:<line>".
const std::string ECHO_LINES = "while IFS= read -r l; do echo \"got:$l\"; done";

std::uint64_t spawn_in(Watch& w, const std::string& script, const std::string& endpoint = "") {
  auto payload = spawn_payload(script);
  if (!endpoint.empty()) payload["endpoint"] = endpoint;
  EXPECT_TRUE(w.brain().send_request("spawn", payload).ok());
  return w.next_of<ipc::Spawned>().session_id;
}

TEST_F(BrokerFixture, InputIsDeliveredOncePerOpId) {
  auto b = brain();
  Watch w(b);
  auto id = spawn(b, ECHO_LINES);
  ASSERT_TRUE(b.send_request("input", input_payload(id, "abc\n", 7)).ok());
  ASSERT_TRUE(b.send_request("input", input_payload(id, "abc\n", 7)).ok());
  ASSERT_TRUE(b.send_request("input", input_payload(id, "end\n")).ok());
  EXPECT_EQ(w.next_of<ipc::AppliedEvent>(), (ipc::AppliedEvent{id, 7, true}));
  EXPECT_EQ(w.next_of<ipc::AppliedEvent>(), (ipc::AppliedEvent{id, 7, false}));
  auto output = w.output_until("got:end");
  EXPECT_EQ(count_of(output, "got:abc"), 1u) << output;
  EXPECT_TRUE(broker_->journal()->is_applied({id, 7}));

  // The same op id for another session is another key.
  auto other = spawn_in(w, ECHO_LINES);
  ASSERT_TRUE(b.send_request("input", input_payload(other, "xyz\n", 7)).ok());
  EXPECT_EQ(w.next_of<ipc::AppliedEvent>(), (ipc::AppliedEvent{other, 7, true}));
}

TEST_F(BrokerFixture, InputWithoutAckIsNotAnswered) {
  auto b = brain();
  Watch w(b);
  auto id = spawn(b, ECHO_LINES);
  ASSERT_TRUE(b.send_request("input", input_payload(id, "one\n", 8, false)).ok());
  ASSERT_TRUE(b.send_request("input", input_payload(id, "one\n", 8, false)).ok());
  ASSERT_TRUE(b.send_request("input", input_payload(id, "two\n", 9, true)).ok());
  // The first answer of the connection is the one for op 9.
  EXPECT_EQ(w.next_of<ipc::AppliedEvent>(), (ipc::AppliedEvent{id, 9, true}));
  EXPECT_EQ(count_of(w.output_until("got:two"), "got:one"), 1u);
  EXPECT_TRUE(broker_->journal()->is_applied({id, 8}));
}

TEST_F(BrokerFixture, BadInputRequestsAreRefusedWithTheirTexts) {
  auto b = brain();
  Watch w(b);
  ASSERT_TRUE(b.send_request("input", base::Json{{"session_id", "one"}, {"data_b64", ""}}).ok());
  EXPECT_THAT(w.next_error(), ::testing::StartsWith("bad input payload: "));
  ASSERT_TRUE(b.send_request("input", base::Json{{"session_id", 1}, {"data_b64", "!!!!"}}).ok());
  EXPECT_EQ(w.next_error(), "bad input base64: Invalid symbol 33, offset 0.");
  ASSERT_TRUE(b.send_request("input", input_payload(99, "x")).ok());
  EXPECT_EQ(w.next_error(), "no such session 99");
  ASSERT_TRUE(b.send_request("endpoint-input", base::Json{{"endpoint", 5}}).ok());
  EXPECT_THAT(w.next_error(), ::testing::StartsWith("bad endpoint-input payload: "));
  ASSERT_TRUE(b.send_request("endpoint-input", base::Json{{"endpoint", "e"}, {"data_b64", "a"}}).ok());
  EXPECT_EQ(w.next_error(), "bad endpoint-input base64: Invalid input length: 1");
}

// The session's input queue is replaced by one of the same depth that nothing drains, so the
// queue is full after as many chunks as it holds, whatever the terminal would do with input
// nobody reads and however fast its writer would run: a terminal in canonical mode may drop
// such input instead of blocking, and a busy machine may let the writer keep up or not.
TEST_F(BrokerFixture, FullQueueSetsBackpressureAndLeavesTheKeyUnapplied) {
  auto dir = store::session_dir("bp-ep");
  ASSERT_TRUE(dir.ok());
  std::filesystem::create_directories(*dir);
  store::InfoJson info;
  info.id = "bp-ep";
  info.pid = store::PidValue{std::uint32_t{1}};
  info.state = "running";
  ASSERT_TRUE(store::write_info(*dir, info).ok());

  auto b = brain();
  Watch w(b);
  auto id = spawn_in(w, "exec sleep 100000", "bp-ep");
  platform::env_set("ORV_INPUT_QUEUE_DEPTH", "2");
  auto [sender, undrained] = base::make_bounded_queue<base::Bytes>(input_queue_depth());
  platform::env_set("ORV_INPUT_QUEUE_DEPTH", std::nullopt);
  auto held = std::make_shared<InputQueue>();
  held->sender = std::move(sender);
  held->endpoint = "bp-ep";
  std::shared_ptr<InputQueue> replaced;
  broker_->sessions()->with_entries([&](auto& entries) {
    ASSERT_TRUE(entries.contains(id));
    replaced = std::exchange(entries.at(id).input, held);
  });
  replaced.reset();  // its writer ends, with nothing queued
  held.reset();

  std::string lines;
  while (lines.size() < 64 * 1024) lines += "0123456789abcde\n";
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(b.send_request("input", input_payload(id, lines)).ok());
  w.sync();
  auto after = store::read_info(*dir);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->input_backpressure, std::optional<bool>(true));

  // Refused bytes are not reported as applied, and the key stays open for a re-drive.
  ASSERT_TRUE(b.send_request("input", input_payload(id, "late\n", 41)).ok());
  EXPECT_EQ(w.next_error(), "input queue full");
  ASSERT_TRUE(b.send_request("input", input_payload(id, "late\n", 41)).ok());
  EXPECT_EQ(w.next_error(), "input queue full");
  EXPECT_FALSE(broker_->journal()->is_applied({id, 41}));

  ASSERT_TRUE(b.send_request("endpoint-input", endpoint_payload("bp-ep", "more")).ok());
  EXPECT_EQ(w.next_injected(), (ipc::EndpointInjected{"bp-ep", false}));

  // Two chunks were taken, and nothing else.
  base::Bytes chunk;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(undrained.try_receive(chunk), base::ReceiveStatus::Item) << i;
    EXPECT_EQ(base::as_text(chunk), lines);
  }
  EXPECT_NE(undrained.try_receive(chunk), base::ReceiveStatus::Item);

  ASSERT_TRUE(b.send_request("kill", base::Json{{"session_id", id}}).ok());
  (void)w.next_of<ipc::ExitEvent>();
}

TEST_F(BrokerFixture, EndpointInputFindsTheSessionByName) {
  auto b = brain();
  Watch w(b);
  auto unnamed = spawn(b, ECHO_LINES);
  (void)unnamed;
  auto named = spawn_in(w, ECHO_LINES, "ep-a");
  (void)named;

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(b.send_request("endpoint-input", endpoint_payload("nobody", "x\n")).ok());
  auto nobody = w.next_injected();
  // An empty name is nobody's, also with a session spawned without a name.
  ASSERT_TRUE(b.send_request("endpoint-input", endpoint_payload("", "empty\n")).ok());
  auto empty = w.next_injected();
  ASSERT_TRUE(b.send_request("endpoint-input", endpoint_payload("ep-a", "hello\n")).ok());
  auto hello = w.next_injected();
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(nobody, (ipc::EndpointInjected{"nobody", false}));
  EXPECT_EQ(empty, (ipc::EndpointInjected{"", false}));
  EXPECT_EQ(hello, (ipc::EndpointInjected{"ep-a", true}));
  EXPECT_THAT(err, ::testing::HasSubstr(
                       "ENDPOINT_INJECT:ep-a (6 bytes, idle-direct \u2014 activity not yet gated)\n"));
  EXPECT_EQ(count_of(w.output_until("got:hello"), "got:empty"), 0u);
}

// A shell script in the broker's temporary directory.
std::string write_script(const std::filesystem::path& dir, const std::string& body) {
  auto path = (dir / "translator.sh").string();
  std::ofstream file(path);
  file << "#!/bin/sh\n" << body;
  file.close();
  ::chmod(path.c_str(), 0700);
  return path;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using testsupport::eventually;

// A session named `endpoint` whose "spawn" request names `script` as its translation binary.
std::uint64_t spawn_translated(Watch& w, const std::string& endpoint, const std::string& script) {
  auto payload = spawn_payload(ECHO_LINES);
  payload["endpoint"] = endpoint;
  payload["translation_binary"] = script;
  EXPECT_TRUE(w.brain().send_request("spawn", payload).ok());
  return w.next_of<ipc::Spawned>().session_id;
}

std::shared_ptr<translation::Translator> translator_of(Broker& broker, std::uint64_t id) {
  return broker.sessions()->with_entries([&](auto& entries) -> std::shared_ptr<translation::Translator> {
    auto found = entries.find(id);
    return found == entries.end() ? nullptr : found->second.translator;
  });
}

TEST_F(BrokerFixture, TranslationChildTypesEndpointInputAndHearsOfBrainInput) {
  auto log = (dir_ / "seen.log").string();
  auto script = write_script(dir_,
                             "while IFS= read -r line; do\n"
                             "  printf '%s\\n' \"$line\" >> '" +
                                 log +
                                 "'\n"
                                 "  case \"$line\" in\n"
                                 "    *'\"type\":\"event\"'*) printf '%s\\n' '{\"text\":\"from-child\"}' "
                                 "'{\"key\":\"enter\"}' '{\"commit\":true}';;\n"
                                 "  esac\n"
                                 "done\n");
  auto b = brain();
  Watch w(b);
  auto id = spawn_translated(w, "ep-t", script);
  auto translator = translator_of(*broker_, id);
  ASSERT_NE(translator, nullptr);

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(b.send_request("endpoint-input", endpoint_payload("ep-t", "hi\xff")).ok());
  auto injected = w.next_injected();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(injected, (ipc::EndpointInjected{"ep-t", true}));
  EXPECT_THAT(err, ::testing::HasSubstr("ENDPOINT_INJECT:ep-t (3 bytes \u2192 translation binary)\n"));
  w.output_until("got:from-child");

  ASSERT_TRUE(b.send_request("input", input_payload(id, "brain\n", 3)).ok());
  EXPECT_EQ(w.next_of<ipc::AppliedEvent>(), (ipc::AppliedEvent{id, 3, true}));
  w.output_until("got:brain");
  ASSERT_TRUE(eventually([&] { return read_file(log).find("{\"type\":\"input\"}\n") != std::string::npos; }));
  auto seen = read_file(log);
  EXPECT_EQ(seen.rfind("{\"type\":\"init\",\"endpoint_id\":\"ep-t\",\"node\":", 0), 0u) << seen;
  // The invalid byte reached the child as U+FFFD.
  EXPECT_THAT(seen, ::testing::HasSubstr("{\"type\":\"event\",\"envelope\":\"hi\xEF\xBF\xBD\"}\n"));
  EXPECT_FALSE(translator->faulted->load());
}

// A child that never reads its input cannot hold up "input": neither another brain's nor the
// sender's own connection waits for it, the notices it cannot take are dropped with one line,
// and the terminal still gets every byte.
TEST_F(BrokerFixture, ChildThatDoesNotReadNeverHoldsUpABrain) {
  platform::env_set("ORV_INJECT_COMMIT_DEADLINE_MS", "600000");
  platform::env_set("ORV_INPUT_QUEUE_DEPTH", "100000");
  auto script = write_script(dir_, "exec sleep 600\n");
  auto a = brain();
  Watch wa(a);
  // Counts the lines it reads and says so after the last, echo off: the brain has little to read.
  auto payload = spawn_payload(
      "stty -echo; n=0; while IFS= read -r l; do n=$((n+1)); "
      "[ \"$l\" = mine ] && echo \"count:$n.\"; done");
  payload["endpoint"] = "ep-n";
  payload["translation_binary"] = script;
  ASSERT_TRUE(a.send_request("spawn", payload).ok());
  auto id = wa.next_of<ipc::Spawned>().session_id;
  auto translator = translator_of(*broker_, id);
  ASSERT_NE(translator, nullptr);

  ::testing::internal::CaptureStderr();
  // Far more notices than the child's input pipe holds.
  constexpr int SENT = 6000;
  for (int i = 0; i < SENT; ++i) ASSERT_TRUE(a.send_request("input", input_payload(id, "a\n")).ok());
  auto b = brain();
  Watch wb(b);
  ASSERT_TRUE(b.send_request("input", input_payload(id, "other\n", 1)).ok());
  EXPECT_EQ(wb.next_of<ipc::AppliedEvent>(), (ipc::AppliedEvent{id, 1, true}));
  ASSERT_TRUE(a.send_request("input", input_payload(id, "mine\n", 2)).ok());
  EXPECT_EQ(wa.next_of<ipc::AppliedEvent>(), (ipc::AppliedEvent{id, 2, true}));
  auto output = wa.output_until(".");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(output, ::testing::HasSubstr("count:" + std::to_string(SENT + 2) + "."));
  EXPECT_GT(translator->child->notices_dropped(), 0u);
  EXPECT_EQ(count_of(err, "TRANSLATION_BIN_NOTICES_DROPPED: "), 1u) << err;
  platform::env_set("ORV_INJECT_COMMIT_DEADLINE_MS", std::nullopt);
  platform::env_set("ORV_INPUT_QUEUE_DEPTH", std::nullopt);
}

TEST_F(BrokerFixture, FaultedTranslatorFallsBackToRawInput) {
  platform::env_set("ORV_INJECT_COMMIT_DEADLINE_MS", "300");
  auto log = (dir_ / "seen.log").string();
  auto script =
      write_script(dir_, "while IFS= read -r line; do printf '%s\\n' \"$line\" >> '" + log + "'; done\n");
  auto b = brain();
  Watch w(b);
  auto id = spawn_translated(w, "ep-f", script);
  auto translator = translator_of(*broker_, id);
  ASSERT_NE(translator, nullptr);

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(b.send_request("endpoint-input", endpoint_payload("ep-f", "never typed")).ok());
  EXPECT_EQ(w.next_injected(), (ipc::EndpointInjected{"ep-f", true}));
  bool faulted = eventually([&] { return translator->child->reaped(); });
  ASSERT_TRUE(b.send_request("endpoint-input", endpoint_payload("ep-f", "direct\n")).ok());
  auto direct = w.next_injected();
  ASSERT_TRUE(b.send_request("input", input_payload(id, "raw\n")).ok());
  w.sync();
  std::string err = ::testing::internal::GetCapturedStderr();
  platform::env_set("ORV_INJECT_COMMIT_DEADLINE_MS", std::nullopt);

  ASSERT_TRUE(faulted);
  EXPECT_TRUE(translator->faulted->load());
  EXPECT_THAT(err, ::testing::HasSubstr("TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE \u2014 "
                                        "terminating binary, reverting to raw inject\n"));
  EXPECT_EQ(direct, (ipc::EndpointInjected{"ep-f", true}));
  EXPECT_THAT(err, ::testing::HasSubstr(
                       "ENDPOINT_INJECT:ep-f (7 bytes, idle-direct \u2014 activity not yet gated)\n"));
  EXPECT_THAT(w.output_until("got:raw"), ::testing::HasSubstr("got:direct"));
  // No line reached the child after the fault.
  EXPECT_EQ(read_file(log).find("direct"), std::string::npos);
  EXPECT_EQ(read_file(log).find("\"input\""), std::string::npos);
}

// A program that echoes nothing and reads nothing until the file GO exists, then copies its
// input to FILE; it says "ready" once its terminal is raw.
// A translation that answers each event with 64 texts of 16 KiB: far more than a terminal whose
// program does not read takes.
constexpr const char* FLOOD_ON_EVENT =
    "big=$(head -c 16384 /dev/zero | tr '\\0' k)\n"
    "while IFS= read -r line; do\n"
    "  case \"$line\" in *'\"type\":\"event\"'*)\n"
    "    i=0; while [ $i -lt 64 ]; do printf '{\"text\":\"%s\"}\\n' \"$big\"; "
    "i=$((i+1)); done;;\n"
    "  esac\n"
    "done\n";

std::string held_program(const std::filesystem::path& dir) {
  return "stty raw -echo; echo ready; while [ ! -e '" + (dir / "GO").string() +
         "' ]; do sleep 0.02; done; exec cat > '" + (dir / "FILE").string() + "'";
}

std::uint64_t spawn_with(Watch& w, const std::string& program, const std::string& endpoint,
                         const std::string& script) {
  auto payload = spawn_payload(program);
  payload["endpoint"] = endpoint;
  payload["translation_binary"] = script;
  EXPECT_TRUE(w.brain().send_request("spawn", payload).ok());
  auto id = w.next_of<ipc::Spawned>().session_id;
  w.output_until("ready");
  return id;
}

std::shared_ptr<InputQueue> input_of(Broker& broker, std::uint64_t id) {
  return broker.sessions()->with_entries([&](auto& entries) -> std::shared_ptr<InputQueue> {
    auto found = entries.find(id);
    return found == entries.end() ? nullptr : found->second.input;
  });
}

// "applied" means typed. Input a brain sends while an injection holds the terminal is answered
// only once the window's close has queued it; when the terminal has no room for it by then it
// is refused with the full queue's error and its key stays open, so the same op id sent again
// is typed, once.
TEST_F(BrokerFixture, InputHeldDuringAnInjectionIsTypedOrRefused) {
  platform::env_set("ORV_INPUT_QUEUE_DEPTH", "4");
  platform::env_set("ORV_INJECT_COMMIT_DEADLINE_MS", "4000");
  // Types far more than the terminal takes while its program does not read, and never commits.
  auto script = write_script(dir_, FLOOD_ON_EVENT);
  auto b = brain();
  Watch w(b);
  auto id = spawn_with(w, held_program(dir_), "ep-held", script);
  auto translator = translator_of(*broker_, id);
  ASSERT_NE(translator, nullptr);
  auto queue = input_of(*broker_, id);
  ASSERT_NE(queue, nullptr);

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(b.send_request("endpoint-input", endpoint_payload("ep-held", "fill")).ok());
  EXPECT_EQ(w.next_injected(), (ipc::EndpointInjected{"ep-held", true}));
  ASSERT_TRUE(eventually([&] { return queue->backpressure.load(); }));
  ASSERT_TRUE(b.send_request("input", input_payload(id, "MARK", 8)).ok());
  const bool held = eventually([&] { return base::as_text(translator->capture->held()) == "MARK"; });
  EXPECT_EQ(w.next_error(), "input queue full");
  // The window closes before the fault is declared.
  EXPECT_TRUE(eventually([&] { return translator->faulted->load(); }));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(held);
  EXPECT_FALSE(broker_->journal()->is_applied({id, 8}));
  EXPECT_THAT(err, ::testing::HasSubstr("TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE"));

  // Once the program reads, the same op id is typed, and answered as applied now.
  std::ofstream(dir_ / "GO").put('\n');
  ASSERT_TRUE(eventually([&] { return queue->room->held() == 0; }));
  ASSERT_TRUE(b.send_request("input", input_payload(id, "MARK", 8)).ok());
  EXPECT_EQ(w.next_of<ipc::AppliedEvent>(), (ipc::AppliedEvent{id, 8, true}));
  EXPECT_TRUE(eventually([&] { return read_file(dir_ / "FILE").find("MARK") != std::string::npos; }));
  ASSERT_TRUE(b.send_request("input", input_payload(id, "MARK", 8)).ok());
  EXPECT_EQ(w.next_of<ipc::AppliedEvent>(), (ipc::AppliedEvent{id, 8, false}));
  ASSERT_TRUE(b.send_request("kill", base::Json{{"session_id", id}}).ok());
  (void)w.next_of<ipc::ExitEvent>();
  EXPECT_EQ(count_of(read_file(dir_ / "FILE"), "MARK"), 1u);
  platform::env_set("ORV_INPUT_QUEUE_DEPTH", std::nullopt);
  platform::env_set("ORV_INJECT_COMMIT_DEADLINE_MS", std::nullopt);
}

// Every key a child types in its injection reaches the terminal, however small the queue: a
// key waits for room rather than being dropped. Counted in what the program read.
TEST_F(BrokerFixture, EveryKeyOfAnInjectionReachesTheTerminal) {
  platform::env_set("ORV_INPUT_QUEUE_DEPTH", "8");
  platform::env_set("ORV_INJECT_COMMIT_DEADLINE_MS", "60000");
  constexpr std::size_t KEYS = 3000;
  // All the keys and the commit in one write.
  auto script = write_script(dir_,
                             "while IFS= read -r line; do\n"
                             "  case \"$line\" in *'\"type\":\"event\"'*)\n"
                             "    out=$(yes '{\"text\":\"k\"}' | head -n " +
                                 std::to_string(KEYS) +
                                 ")\n"
                                 "    printf '%s\\n{\"commit\":true}\\n' \"$out\";;\n"
                                 "  esac\n"
                                 "done\n");
  std::ofstream(dir_ / "GO").put('\n');
  auto b = brain();
  Watch w(b);
  auto id = spawn_with(w, held_program(dir_), "ep-keys", script);
  auto translator = translator_of(*broker_, id);
  ASSERT_NE(translator, nullptr);
  ASSERT_TRUE(b.send_request("endpoint-input", endpoint_payload("ep-keys", "type")).ok());
  EXPECT_EQ(w.next_injected(), (ipc::EndpointInjected{"ep-keys", true}));
  const bool all = eventually([&] { return read_file(dir_ / "FILE").size() >= KEYS; });
  ASSERT_TRUE(eventually([&] { return !translator->capture->window_open(); }));
  const std::string typed = read_file(dir_ / "FILE");
  EXPECT_TRUE(all) << typed.size();
  EXPECT_EQ(typed, std::string(KEYS, 'k'));
  EXPECT_FALSE(translator->faulted->load());
  ASSERT_TRUE(b.send_request("kill", base::Json{{"session_id", id}}).ok());
  (void)w.next_of<ipc::ExitEvent>();
  platform::env_set("ORV_INPUT_QUEUE_DEPTH", std::nullopt);
  platform::env_set("ORV_INJECT_COMMIT_DEADLINE_MS", std::nullopt);
}

// A program that does not read is sent far more input than the bound in bytes: what the bound
// holds is queued and applied, the rest is refused with the full queue's error and stays
// unapplied.
TEST_F(BrokerFixture, QueuedInputIsBoundedInBytes) {
  constexpr std::size_t BOUND = 256 * 1024;
  constexpr std::size_t CHUNK = 32 * 1024;
  constexpr int SENT = 40;
  platform::env_set("ORV_INPUT_QUEUE_BYTES", std::to_string(BOUND));
  auto b = brain();
  Watch w(b);
  auto id = spawn_in(w, "stty raw -echo; echo ready; exec sleep 600");
  w.output_until("ready");
  platform::env_set("ORV_INPUT_QUEUE_BYTES", std::nullopt);
  auto queue = input_of(*broker_, id);
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(queue->room->limit(), BOUND);
  const std::string chunk(CHUNK, 'x');
  for (int i = 0; i < SENT; ++i) ASSERT_TRUE(b.send_request("input", input_payload(id, chunk, 100 + i)).ok());
  int applied = 0;
  int refused = 0;
  for (int i = 0; i < SENT; ++i) {
    auto event = w.next([](const ipc::BrainEvent& e) { return e.is<ipc::AppliedEvent>(); });
    if (const auto* error = event.get<base::Error>()) {
      EXPECT_EQ(error->message, "input queue full");
      ++refused;
    } else {
      ++applied;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_LE(queue->room->held(), BOUND);
  int journaled = 0;
  for (int i = 0; i < SENT; ++i) journaled += broker_->journal()->is_applied({id, 100u + i}) ? 1 : 0;
  EXPECT_EQ(journaled, applied);
  ASSERT_TRUE(b.send_request("kill", base::Json{{"session_id", id}}).ok());
  (void)w.next_of<ipc::ExitEvent>();
}

std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// "kill" in the middle of an injection its child never commits: the texts past the bound in
// bytes were refused with a clear error; at the session's end the texts still waiting are
// dropped and counted in one line, the injection ends at once and the child, its threads and
// its descriptors go, however long the commit deadline.
TEST_F(BrokerFixture, KillEndsTheTranslatorAndItsWaitingTexts) {
  platform::env_set("ORV_INJECT_COMMIT_DEADLINE_MS", "600000");
  platform::env_set("ORV_INPUT_QUEUE_BYTES", "65536");
  auto script = write_script(dir_, "while IFS= read -r line; do :; done\n");
  auto b = brain();
  Watch w(b);
  w.sync();  // the connection's threads run
  const std::size_t threads_before = platform::process_thread_count();
  const std::size_t fds_before = open_fd_count();
  auto id = spawn_with(w, "stty raw -echo; echo ready; exec cat", "ep-kill", script);
  platform::env_set("ORV_INPUT_QUEUE_BYTES", std::nullopt);
  auto translator = translator_of(*broker_, id);
  ASSERT_NE(translator, nullptr);
  const auto pid = *translator->child->pid;

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(b.send_request("endpoint-input", endpoint_payload("ep-kill", "taken")).ok());
  EXPECT_EQ(w.next_injected(), (ipc::EndpointInjected{"ep-kill", true}));
  ASSERT_TRUE(eventually([&] { return translator->capture->window_open(); }));
  const std::string text(20000, 't');
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(b.send_request("endpoint-input", endpoint_payload("ep-kill", text)).ok());
    EXPECT_EQ(w.next_injected(), (ipc::EndpointInjected{"ep-kill", true}));
  }
  ASSERT_TRUE(b.send_request("endpoint-input", endpoint_payload("ep-kill", text)).ok());
  EXPECT_EQ(
      w.next_error(),
      "endpoint-input refused: the texts waiting for the session's translation child hold too many bytes");
  translator.reset();

  ASSERT_TRUE(b.send_request("kill", base::Json{{"session_id", id}}).ok());
  (void)w.next_of<ipc::ExitEvent>();
  EXPECT_TRUE(eventually([&] { return translator_of(*broker_, id) == nullptr; }));
  EXPECT_TRUE(eventually([&] { return testsupport::process_ended(pid); }));
  EXPECT_TRUE(testsupport::wait_for_threads_at_most(threads_before, testsupport::PEER_DEADLINE))
      << platform::process_thread_count() << " threads, " << threads_before << " before";
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(eventually([&] { return open_fd_count() <= fds_before; })) << open_fd_count();
  EXPECT_EQ(count_of(err,
                     "TRANSLATION_TEXTS_DROPPED: 3 texts for the translation child dropped: the session "
                     "ended\n"),
            1u)
      << err;
  platform::env_set("ORV_INJECT_COMMIT_DEADLINE_MS", std::nullopt);
}

// A translation child ends with the broker, however it ends, but not with the connection that
// asked for its session: one that went away leaves the child typing for the others.
TEST_F(BrokerFixture, TranslationChildOutlivesTheConnectionThatSpawnedIt) {
  auto script = write_script(dir_,
                             "while IFS= read -r line; do\n"
                             "  case \"$line\" in\n"
                             "    *'\"type\":\"event\"'*) printf '%s\\n' '{\"text\":\"from-child\"}' "
                             "'{\"key\":\"enter\"}' '{\"commit\":true}';;\n"
                             "  esac\n"
                             "done\n");
  std::uint64_t id = 0;
  {
    auto spawner = brain();
    Watch w(spawner);
    id = spawn_translated(w, "ep-left", script);
  }
  auto translator = translator_of(*broker_, id);
  ASSERT_NE(translator, nullptr);
  auto process = translator->child->process();
  ASSERT_TRUE(process.has_value());
  translator.reset();
  auto b = brain();
  Watch w(b);
  ASSERT_TRUE(b.send_request("subscribe", subscribe_payload(id, 0, "viewer")).ok());
  w.sync();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(b.send_request("endpoint-input", endpoint_payload("ep-left", "hi")).ok());
  EXPECT_EQ(w.next_injected(), (ipc::EndpointInjected{"ep-left", true}));
  (void)::testing::internal::GetCapturedStderr();
  w.output_until("got:from-child");
  auto running = process->try_wait();
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(*running, std::nullopt);
}

// A child that types far more than a slow terminal takes within the commit deadline, then
// commits: the wait for room is the terminal's, not the child's, so every key is typed, the
// child is not faulted, and the next text still goes through it.
TEST_F(BrokerFixture, ASlowTerminalNeverFaultsAWellFormedChild) {
  platform::env_set("ORV_INPUT_QUEUE_BYTES", "2048");
  platform::env_set("ORV_INJECT_COMMIT_DEADLINE_MS", "300");
  constexpr std::size_t KEYS = 40;
  constexpr std::size_t KEY_BYTES = 1000;
  auto script = write_script(dir_, "big=$(head -c " + std::to_string(KEY_BYTES) +
                                       " /dev/zero | tr '\\0' k)\n"
                                       "while IFS= read -r line; do\n"
                                       "  case \"$line\" in *'\"type\":\"event\"'*)\n"
                                       "    out=$(i=0; while [ $i -lt " +
                                       std::to_string(KEYS) +
                                       " ]; do printf '{\"text\":\"%s\"}\\n' \"$big\"; i=$((i+1)); done)\n"
                                       "    printf '%s\\n{\"commit\":true}\\n' \"$out\";;\n"
                                       "  esac\n"
                                       "done\n");
  // Reads about 1 KB each 50 ms: 40 KB takes it some 2 s, far past the deadline.
  const std::string slow_reader =
      "stty raw -echo; echo ready; while :; do dd bs=1024 count=1 2>/dev/null >> '" +
      (dir_ / "FILE").string() + "'; sleep 0.05; done";
  auto b = brain();
  Watch w(b);
  ::testing::internal::CaptureStderr();
  auto id = spawn_with(w, slow_reader, "ep-slow", script);
  platform::env_set("ORV_INPUT_QUEUE_BYTES", std::nullopt);
  auto translator = translator_of(*broker_, id);
  ASSERT_NE(translator, nullptr);
  ASSERT_TRUE(b.send_request("endpoint-input", endpoint_payload("ep-slow", "type")).ok());
  EXPECT_EQ(w.next_injected(), (ipc::EndpointInjected{"ep-slow", true}));
  const bool all = eventually([&] { return read_file(dir_ / "FILE").size() >= KEYS * KEY_BYTES; });
  ASSERT_TRUE(eventually([&] { return !translator->capture->window_open(); }));
  EXPECT_TRUE(all) << read_file(dir_ / "FILE").size();
  EXPECT_EQ(read_file(dir_ / "FILE"), std::string(KEYS * KEY_BYTES, 'k'));
  EXPECT_FALSE(translator->faulted->load());
  ASSERT_TRUE(b.send_request("kill", base::Json{{"session_id", id}}).ok());
  (void)w.next_of<ipc::ExitEvent>();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("TRANSLATION_FAULT"), std::string::npos) << err;
  platform::env_set("ORV_INJECT_COMMIT_DEADLINE_MS", std::nullopt);
}

// Input held in the window when the session ends is never typed, so it is not "applied": its
// answer says the session ended and its key stays open.
TEST_F(BrokerFixture, HeldInputIsRefusedWhenTheSessionEnds) {
  platform::env_set("ORV_INJECT_COMMIT_DEADLINE_MS", "600000");
  auto script = write_script(dir_, "while IFS= read -r line; do :; done\n");
  auto b = brain();
  Watch w(b);
  auto id = spawn_with(w, "stty raw -echo; echo ready; exec cat", "ep-end", script);
  auto translator = translator_of(*broker_, id);
  ASSERT_NE(translator, nullptr);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(b.send_request("endpoint-input", endpoint_payload("ep-end", "taken")).ok());
  EXPECT_EQ(w.next_injected(), (ipc::EndpointInjected{"ep-end", true}));
  ASSERT_TRUE(eventually([&] { return translator->capture->window_open(); }));
  ASSERT_TRUE(b.send_request("input", input_payload(id, "MARK", 8, true)).ok());
  ASSERT_TRUE(eventually([&] { return base::as_text(translator->capture->held()) == "MARK"; }));
  translator.reset();
  // This brain's connection waits for the held answer; another one ends the session.
  auto killer = brain();
  ASSERT_TRUE(killer.send_request("kill", base::Json{{"session_id", id}}).ok());
  EXPECT_EQ(w.next_error(), "session ended before the input was typed");
  (void)w.next_of<ipc::ExitEvent>();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(broker_->journal()->is_applied({id, 8}));
  platform::env_set("ORV_INJECT_COMMIT_DEADLINE_MS", std::nullopt);
}

// Held input waits for its answer at most the commit deadline, however long the injection
// takes the terminal: still held then, it is taken back out of the window and refused as the
// full queue refuses, while the injection goes on, and the connection's next command is served.
TEST_F(BrokerFixture, HeldInputWaitsAtMostTheCommitDeadline) {
  platform::env_set("ORV_INPUT_QUEUE_DEPTH", "4");
  platform::env_set("ORV_INJECT_COMMIT_DEADLINE_MS", "500");
  // Types far more than the terminal takes while its program does not read.
  auto script = write_script(dir_, FLOOD_ON_EVENT);
  auto b = brain();
  Watch w(b);
  auto id = spawn_with(w, held_program(dir_), "ep-hold", script);
  auto translator = translator_of(*broker_, id);
  ASSERT_NE(translator, nullptr);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(b.send_request("endpoint-input", endpoint_payload("ep-hold", "fill")).ok());
  EXPECT_EQ(w.next_injected(), (ipc::EndpointInjected{"ep-hold", true}));
  ASSERT_TRUE(eventually([&] { return input_of(*broker_, id)->backpressure.load(); }));
  ASSERT_TRUE(b.send_request("input", input_payload(id, std::string(2000, 'M'), 9)).ok());
  EXPECT_EQ(w.next_error(), "input queue full");
  // The injection waits for the terminal still; what was held is out of the window.
  EXPECT_TRUE(translator->capture->window_open());
  EXPECT_TRUE(translator->capture->held().empty());
  EXPECT_FALSE(translator->faulted->load());
  EXPECT_FALSE(broker_->journal()->is_applied({id, 9}));
  ASSERT_TRUE(b.send_request("kill", base::Json{{"session_id", id}}).ok());
  (void)w.next_of<ipc::ExitEvent>();
  (void)::testing::internal::GetCapturedStderr();
  platform::env_set("ORV_INPUT_QUEUE_DEPTH", std::nullopt);
  platform::env_set("ORV_INJECT_COMMIT_DEADLINE_MS", std::nullopt);
}

// What can never fit is refused as such, not as full, on an idle session with nothing queued;
// and texts for the child are bounded in count as well as bytes, so empty ones are refused too
// once as many wait as the input queue holds chunks.
TEST_F(BrokerFixture, InputAndTextsPastTheirBoundsAreRefusedAsSuch) {
  platform::env_set("ORV_INPUT_QUEUE_BYTES", "1024");
  platform::env_set("ORV_INPUT_QUEUE_DEPTH", "3");
  platform::env_set("ORV_INJECT_COMMIT_DEADLINE_MS", "600000");
  auto script = write_script(dir_, "while IFS= read -r line; do :; done\n");
  auto b = brain();
  Watch w(b);
  auto raw = spawn_in(w, "stty raw -echo; echo ready; exec cat", "ep-raw");
  w.output_until("ready");
  auto id = spawn_with(w, "stty raw -echo; echo ready; exec cat", "ep-big", script);
  platform::env_set("ORV_INPUT_QUEUE_BYTES", std::nullopt);
  platform::env_set("ORV_INPUT_QUEUE_DEPTH", std::nullopt);
  const std::string big(1025, 'b');
  ASSERT_TRUE(b.send_request("input", input_payload(raw, big, 1)).ok());
  EXPECT_EQ(w.next_error(), "input larger than the session's input bound of 1024 bytes");
  EXPECT_FALSE(broker_->journal()->is_applied({raw, 1}));
  ASSERT_TRUE(b.send_request("endpoint-input", endpoint_payload("ep-raw", big)).ok());
  EXPECT_EQ(w.next_error(),
            "endpoint-input refused: input larger than the session's input bound of 1024 bytes");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(b.send_request("endpoint-input", endpoint_payload("ep-big", big)).ok());
  EXPECT_EQ(w.next_error(),
            "endpoint-input refused: text larger than the session's text bound of 1024 bytes");
  ASSERT_TRUE(b.send_request("endpoint-input", endpoint_payload("ep-big", "taken")).ok());
  EXPECT_EQ(w.next_injected(), (ipc::EndpointInjected{"ep-big", true}));
  auto translator = translator_of(*broker_, id);
  ASSERT_NE(translator, nullptr);
  ASSERT_TRUE(eventually([&] { return translator->capture->window_open(); }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(b.send_request("endpoint-input", endpoint_payload("ep-big", "")).ok());
    EXPECT_EQ(w.next_injected(), (ipc::EndpointInjected{"ep-big", true}));
  }
  ASSERT_TRUE(b.send_request("endpoint-input", endpoint_payload("ep-big", "")).ok());
  EXPECT_EQ(
      w.next_error(),
      "endpoint-input refused: as many texts as the session's input queue holds wait for its translation "
      "child");
  // The same bound for input to a session with a translation child.
  ASSERT_TRUE(b.send_request("input", input_payload(id, big, 2)).ok());
  EXPECT_EQ(w.next_error(), "input larger than the session's input bound of 1024 bytes");
  translator.reset();
  ASSERT_TRUE(b.send_request("kill", base::Json{{"session_id", id}}).ok());
  ASSERT_TRUE(b.send_request("kill", base::Json{{"session_id", raw}}).ok());
  (void)w.next_of<ipc::ExitEvent>();
  (void)w.next_of<ipc::ExitEvent>();
  (void)::testing::internal::GetCapturedStderr();
  platform::env_set("ORV_INJECT_COMMIT_DEADLINE_MS", std::nullopt);
}

// Texts waiting behind an injection whose child then faults are typed as they are once the
// terminal takes them, however full the queue was at the fault: none is lost.
TEST_F(BrokerFixture, TextsWaitingAtAFaultAreTypedRaw) {
  platform::env_set("ORV_INPUT_QUEUE_BYTES", "4096");
  platform::env_set("ORV_INJECT_COMMIT_DEADLINE_MS", "300");
  auto script = write_script(dir_, "while IFS= read -r line; do :; done\n");
  auto b = brain();
  Watch w(b);
  auto id = spawn_with(w, held_program(dir_), "ep-fault", script);
  platform::env_set("ORV_INPUT_QUEUE_BYTES", std::nullopt);
  auto translator = translator_of(*broker_, id);
  ASSERT_NE(translator, nullptr);
  auto queue = input_of(*broker_, id);
  ASSERT_NE(queue, nullptr);
  // The terminal and then the queue fill while the program does not read.
  const std::string fill(1024, 'f');
  ASSERT_TRUE(eventually([&] {
    (void)b.send_request("input", input_payload(id, fill));
    return queue->backpressure.load();
  }));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(b.send_request("endpoint-input", endpoint_payload("ep-fault", "taken")).ok());
  EXPECT_EQ(w.next_injected(), (ipc::EndpointInjected{"ep-fault", true}));
  for (const char* text : {"<one>", "<two>", "<three>"}) {
    ASSERT_TRUE(b.send_request("endpoint-input", endpoint_payload("ep-fault", text)).ok());
    EXPECT_EQ(w.next_injected(), (ipc::EndpointInjected{"ep-fault", true}));
  }
  ASSERT_TRUE(eventually([&] { return translator->faulted->load(); }));
  std::ofstream(dir_ / "GO").put('\n');
  const bool typed =
      eventually([&] { return read_file(dir_ / "FILE").find("<three>") != std::string::npos; });
  const std::string file = read_file(dir_ / "FILE");
  EXPECT_TRUE(typed);
  EXPECT_NE(file.find("<one><two><three>"), std::string::npos);
  translator.reset();
  ASSERT_TRUE(b.send_request("kill", base::Json{{"session_id", id}}).ok());
  (void)w.next_of<ipc::ExitEvent>();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("TRANSLATION_TEXTS_DROPPED"), std::string::npos) << err;
  platform::env_set("ORV_INJECT_COMMIT_DEADLINE_MS", std::nullopt);
}

}  // namespace
}  // namespace orv::broker::testing
