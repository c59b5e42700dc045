// A session's output as its spawner sees it: every byte a program wrote arrives, however fast
// the program ends, it is in the session's ring, and "exit" comes after the last "output".

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "broker/fanout.hpp"
#include "broker/session_lock.hpp"
#include "broker_fixture.hpp"
#include "ipc/msg.hpp"
#include "support/short_programs.hpp"

namespace orv::broker::testing {
namespace {

using testsupport::short_programs;
using testsupport::ShortProgram;

base::Json program_payload(const ShortProgram& p) {
  base::Json args = base::Json::array();
  for (const auto& a : p.args) args.push_back(a);
  return base::Json{{"program", p.program}, {"args", args}, {"rows", 24}, {"cols", 80}};
}

// What one spawn delivered to its spawner, read frame by frame (no cursor rules).
struct Delivery {
  std::uint64_t session_id = 0;
  std::string before_exit;  // "output" bytes that arrived before "exit"
  std::optional<std::int32_t> code;
  bool exited = false;
  std::string failure;  // a read error or an "error" event
};

Delivery spawn_and_read(ipc::BrainClient& brain, const base::Json& payload) {
  Delivery d;
  if (!brain.send_request("spawn", payload).ok()) {
    d.failure = "spawn not sent";
    return d;
  }
  while (!d.exited) {
    auto envelope = brain.read_envelope(std::nullopt);
    if (!envelope.ok()) {
      d.failure = "read: " + envelope.error().message;
      return d;
    }
    if (envelope->kind == "spawned") {
      d.session_id = base::read_json<ipc::Spawned>(envelope->payload)->session_id;
    } else if (envelope->kind == "output") {
      auto event = base::read_json<ipc::OutputEvent>(envelope->payload);
      auto bytes = base::b64_decode(event->data_b64);
      d.before_exit.append(bytes->begin(), bytes->end());
    } else if (envelope->kind == "exit") {
      d.exited = true;
      d.code = base::read_json<ipc::ExitEvent>(envelope->payload)->code;
    } else if (envelope->kind == "error") {
      d.failure = "error event: " + envelope->payload.dump();
      return d;
    }
  }
  return d;
}

TEST_F(BrokerFixture, ShortProgramsLoseNoOutputAtTheController) {
  constexpr int ROUNDS = 75;
  constexpr int WORKERS = 4;
  const auto programs = short_programs();
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> workers;
  for (int w = 0; w < WORKERS; ++w) {
    workers.emplace_back([&, w] {
      auto b = brain(30s);
      for (int round = 0; round < ROUNDS; ++round) {
        const auto& p = programs[static_cast<std::size_t>(round + w) % programs.size()];
        Delivery d = spawn_and_read(b, program_payload(p));
        if (d.failure.empty() && d.before_exit == p.expected) continue;
        std::lock_guard lock(failures_mutex);
        failures.push_back(p.program + " " + p.args.back() + ": " + std::to_string(d.before_exit.size()) +
                           " of " + std::to_string(p.expected.size()) + " bytes before exit " + d.failure);
        if (!d.failure.empty()) return;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << ROUNDS * WORKERS
                                << " spawns lost output, first: " << failures.front();
}

// One brain spawning session after session on one connection reads each one's output from its
// first chunk on, through the client's cursors.
TEST_F(BrokerFixture, EverySessionOfOneConnectionDeliversItsFirstOutput) {
  auto b = brain(30s);
  for (int i = 0; i < 4; ++i) {
    const std::string text = "session-" + std::to_string(i);
    ASSERT_TRUE(b.send_request("spawn", spawn_payload("printf " + text)).ok());
    std::optional<std::uint64_t> id;
    std::string out;
    bool exited = false;
    read_until(b, [&](const ipc::BrainEvent& e) {
      if (const auto* s = e.get<ipc::Spawned>()) id = s->session_id;
      if (const auto* o = e.get<ipc::BrainEvent::Output>()) out.append(o->data.begin(), o->data.end());
      exited = exited || e.is<ipc::ExitEvent>();
      EXPECT_FALSE(e.is<base::Error>());
      return exited && id.has_value();
    });
    EXPECT_EQ(out, text) << "session " << id.value_or(0);
  }
}

// The ring is what a later subscriber replays: the reader's sink fills it, so a program that
// exits at once must leave all its bytes there too.
TEST(SessionRing, ShortProgramsLeaveEveryByteInTheRing) {
  constexpr int ROUNDS = 100;
  const auto programs = short_programs();
  int lost = 0;
  std::string first;
  for (int round = 0; round < ROUNDS; ++round) {
    const auto& p = programs[static_cast<std::size_t>(round) % programs.size()];
    auto pty = term::spawn_pty(p.program, p.args, term::pty_size(24, 80), std::nullopt, {});
    ASSERT_TRUE(pty.ok()) << pty.error().message;
    auto session = std::make_shared<Session>(1, 4096, "", 24, 80);
    auto reader = term::start_reader(**pty, [session](base::ByteView chunk) { output_sink(session, chunk); });
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE((*pty)->wait().ok());
    ASSERT_TRUE(reader->wait_finished_for(30s)) << "reader did not reach the end of output";
    std::string ring;
    {
      SessionLock lock(*session);
      for (const auto& [seq, bytes] : session->ring->entries()) ring.append(bytes->begin(), bytes->end());
    }
    if (ring != p.expected) {
      if (lost++ == 0)
        first = p.program + " " + p.args.back() + ": " + std::to_string(ring.size()) + " bytes";
    }
  }
  EXPECT_EQ(lost, 0) << "first: " << first;
}

TEST_F(BrokerFixture, ExitFollowsTheLastOutput) {
  auto b = brain(30s);
  const std::string script = "head -c 300000 /dev/zero | tr '\\0' y; exit 3";
  for (int round = 0; round < 5; ++round) {
    Delivery d = spawn_and_read(b, spawn_payload(script));
    ASSERT_EQ(d.failure, "");
    ASSERT_TRUE(d.exited);
    EXPECT_EQ(d.code, 3);
    EXPECT_EQ(d.before_exit.size(), 300000u) << "round " << round;
    EXPECT_TRUE(d.before_exit == std::string(300000, 'y')) << "round " << round;
  }
}

}  // namespace
}  // namespace orv::broker::testing
