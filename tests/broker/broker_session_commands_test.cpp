/*
 * Drives a broker through client connections and checks what each session command answers and what
 * it does to the session's program. A test sends a request, then reads the connection's single
 * event stream, in which replies, output and "exit" are mixed. Where the order between them is not
 * fixed, the tests collect flags until everything has arrived instead of expecting a sequence.
 * Events that have been read are gone, so a test that needs earlier ones keeps them itself.
 * Sessions that would run long are killed, and their removal is awaited by polling the session
 * list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "broker_fixture.hpp"

namespace orv::broker::testing {
namespace {

// Polls "sessions" until `id` is gone (the exit watcher removes it right after "exit").
bool session_disappears(ipc::BrainClient& b, std::uint64_t id) {
  // A failed send returns true from the poll to stop it at once; this flag then turns the result
  // into false, so a broken connection does not pass for a vanished session.
  bool failed = false;
  const bool gone = testsupport::eventually([&] {
    if (!b.send_request("sessions", nullptr).ok()) return failed = true;
    // Reads the reply before the next round sends again, so no unread session list is left over
    // for later reads.
    auto rows = next_of<ipc::BrainEvent::Sessions>(b).sessions;
    bool present = false;
    for (const auto& row : rows) present |= row.session_id == id;
    return !present;
  });
  return gone && !failed;
}

TEST_F(BrokerFixture, SpawnRunsTheProgramAndReportsOutputAndExit) {
  auto b = brain();
  ASSERT_TRUE(b.send_request("spawn", spawn_payload("printf hello; exit 3")).ok());
  // "spawned" may follow output; "exit" comes after all of it.
  bool spawned = false, exited = false;
  std::string out;
  // Output may be split over several events, so "hello" is looked for in the text gathered so far,
  // and reading goes on until the reply, the exit and the text have all been seen.
  read_until(b, [&](const ipc::BrainEvent& e) {
    if (const auto* s = e.get<ipc::Spawned>()) {
      spawned = true;
      EXPECT_EQ(s->session_id, 1u);
      EXPECT_TRUE(s->pid.has_value());
    }
    if (const auto* x = e.get<ipc::ExitEvent>()) {
      exited = true;
      EXPECT_EQ(x->session_id, 1u);
      EXPECT_EQ(x->code, 3);
    }
    if (const auto* o = e.get<ipc::BrainEvent::Output>()) out.append(o->data.begin(), o->data.end());
    EXPECT_FALSE(e.is<base::Error>());
    return spawned && exited && out.find("hello") != std::string::npos;
  });
  // The kill has to wait for the entry to go: "exit" is sent before the removal, so an earlier
  // kill could still find session 1.
  ASSERT_TRUE(session_disappears(b, 1));
  ASSERT_TRUE(b.send_request("kill", base::Json{{"session_id", 1}}).ok());
  EXPECT_EQ(next_error(b), "no such session 1");
}

TEST_F(BrokerFixture, ProgramThatExitsAtOnceLeavesNoEntry) {
  auto b = brain();
  for (int i = 0; i < 5; ++i) {
    auto id = spawn(b, "exit 0");
    ASSERT_TRUE(session_disappears(b, id)) << "session " << id << " stayed in the table";
  }
}

// "exit" is the last frame of a session, after the reply to its spawn however soon the program
// ends; only output may overtake the reply.
TEST_F(BrokerFixture, ExitNeverOvertakesTheSpawnReply) {
  auto b = brain();
  // Which comes first is a race between the program's end and the reply, so one round proves
  // little; 200 give a wrong order many chances to show.
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(b.send_request("spawn", spawn_payload("echo hi")).ok());
    bool spawned = false;
    for (;;) {
      auto event = b.next_event();
      ASSERT_TRUE(event.ok()) << event.error().message;
      ASSERT_EQ(event->get<base::Error>(), nullptr) << event->get<base::Error>()->message;
      if (event->is<ipc::Spawned>()) spawned = true;
      // Leaving at "exit" means `spawned` tells whether the reply was read before it; a reply that
      // came later would still be unread.
      if (event->is<ipc::ExitEvent>()) break;
    }
    ASSERT_TRUE(spawned) << "\"exit\" came before \"spawned\" in round " << round;
  }
}

TEST_F(BrokerFixture, SessionIdsCountFromOne) {
  auto b = brain();
  EXPECT_EQ(spawn(b, "sleep 5"), 1u);
  // The first session is still sleeping here, so the second id is taken while 1 is in use.
  EXPECT_EQ(spawn(b, "sleep 5"), 2u);
  ASSERT_TRUE(b.send_request("kill", base::Json{{"session_id", 1}}).ok());
  ASSERT_TRUE(b.send_request("kill", base::Json{{"session_id", 2}}).ok());
  EXPECT_TRUE(session_disappears(b, 1));
  EXPECT_TRUE(session_disappears(b, 2));
}

TEST_F(BrokerFixture, SpawnWhoseTranslationChildCannotStartStillSucceeds) {
  auto b = brain();
  auto payload = spawn_payload("sleep 30");
  // The session has to survive the failed helper: the spawn is answered with "spawned", and the
  // session can still be killed and removed.
  payload["translation_binary"] = "/nonexistent/translator";
  ASSERT_TRUE(b.send_request("spawn", payload).ok());
  auto id = next_of<ipc::Spawned>(b).session_id;
  EXPECT_EQ(id, 1u);
  ASSERT_TRUE(b.send_request("kill", base::Json{{"session_id", id}}).ok());
  EXPECT_TRUE(session_disappears(b, id));
}

TEST_F(BrokerFixture, SpawnOfAMissingProgramFails) {
  auto b = brain();
  ASSERT_TRUE(
      b.send_request("spawn", base::Json{{"program", "/nonexistent/prog"}, {"rows", 24}, {"cols", 80}}).ok());
  // rfind with position 0 matches only at the start, so the prefix is pinned and the reason after
  // it is left open.
  EXPECT_EQ(next_error(b).rfind("spawn failed: ", 0), 0u);
}

// The operating system would cut each of these fields at its NUL byte and start another
// program or argument than the one sent: the spawn fails before anything starts, and takes no
// session id.
TEST_F(BrokerFixture, SpawnFieldWithANulByteFails) {
  auto b = brain();
  // The length is needed: built from the literal alone, the string would end at the NUL and be
  // empty, and no case below would carry the byte.
  const std::string nul("\0", 1);
  const std::string marker = (dir_ / "ran").string();
  // Had it started, the program would leave the marker file.
  auto payload = [&] {
    // args[0] is "-c" and args[1] the script, so an argument appended by a case becomes args[2],
    // as its expected error says.
    return base::Json{{"program", "sh"},
                      {"args", base::Json::array({"-c", "echo > " + marker})},
                      {"rows", 24},
                      {"cols", 80}};
  };
  struct Case {
    std::string field;
    std::function<void(base::Json&)> edit;
  };
  // Each edit puts the NUL after a usable beginning. Cut there, "sh", NUL, "zzz" would be "sh" and
  // the script would run, which the marker file would give away.
  const std::vector<Case> cases = {
      {"program", [&](base::Json& p) { p["program"] = "sh" + nul + "zzz"; }},
      {"args[1]", [&](base::Json& p) { p["args"][1] = "echo > " + marker + nul + "b"; }},
      {"args[2]", [&](base::Json& p) { p["args"].push_back("a" + nul + "b"); }},
      {"an env name",
       [&](base::Json& p) {
         p["env"] = base::Json{{"A" + nul + "B", "v"}};
       }},
      {"an env value",
       [&](base::Json& p) {
         p["env"] = base::Json{{"A", "v"}, {"B", "x" + nul + "y"}};
       }},
      {"cwd", [&](base::Json& p) { p["cwd"] = dir_.string() + nul + "x"; }},
  };
  for (const auto& c : cases) {
    // A fresh payload for each case keeps one NUL from carrying over into the next, where the
    // error could name the wrong field.
    base::Json p = payload();
    c.edit(p);
    ASSERT_TRUE(b.send_request("spawn", p).ok());
    EXPECT_EQ(next_error(b), "spawn failed: " + c.field + " contains a NUL byte") << c.field;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The first spawn that starts still gets session id 1, and runs the program.
  ASSERT_TRUE(b.send_request("spawn", payload()).ok());
  EXPECT_EQ(next_of<ipc::Spawned>(b).session_id, 1u);
  // "spawned" does not mean that the shell has run its script yet, so the file is polled for, up
  // to 30 seconds.
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       !std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(BrokerFixture, KillEndsTheProgramAndTheExitIsReported) {
  auto b = brain();
  auto id = spawn(b, "sleep 30");
  ASSERT_TRUE(b.send_request("kill", base::Json{{"session_id", id}}).ok());
  auto exit = next_of<ipc::ExitEvent>(b);
  EXPECT_EQ(exit.session_id, id);
  // A program ended by a signal reports 128 plus the signal number; SIGKILL is 9, which gives 137.
  EXPECT_EQ(exit.code, 128 + 9);
  EXPECT_TRUE(session_disappears(b, id));
}

TEST_F(BrokerFixture, ResizeOnlyByTheControllerAndViewersGetTheSize) {
  auto controller = brain();
  auto id = spawn(controller, "sleep 30");
  auto viewer = brain();
  ASSERT_TRUE(
      viewer.send_request("subscribe", base::Json{{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}})
          .ok());
  bool sized = false, subscribed = false;
  // The size and the reply to the subscription are accepted in either order; the size is the 24 by
  // 80 of the spawn.
  read_until(viewer, [&](const ipc::BrainEvent& e) {
    if (const auto* size = e.get<ipc::SizeEvent>()) {
      sized = true;
      EXPECT_EQ(size->rows, 24);
      EXPECT_EQ(size->cols, 80);
    }
    if (const auto* reply = e.get<ipc::SubscribedReply>()) {
      subscribed = true;
      EXPECT_EQ(reply->outcome.kind, ipc::SubscribeOutcome::Kind::Viewer);
    }
    return sized && subscribed;
  });

  ASSERT_TRUE(
      viewer.send_request("resize", base::Json{{"session_id", id}, {"rows", 40}, {"cols", 100}}).ok());
  EXPECT_EQ(next_error(viewer), "resize is controller-exclusive: only the interactive controller may resize");
  // A connection that never subscribed to the session gets the same refusal as a viewer.
  auto stranger = brain();
  ASSERT_TRUE(
      stranger.send_request("resize", base::Json{{"session_id", id}, {"rows", 40}, {"cols", 100}}).ok());
  EXPECT_EQ(next_error(stranger),
            "resize is controller-exclusive: only the interactive controller may resize");

  // 50 by 120 differs from both the spawn size and the refused 40 by 100, so the viewer's next
  // size can come only from this request.
  ASSERT_TRUE(
      controller.send_request("resize", base::Json{{"session_id", id}, {"rows", 50}, {"cols", 120}}).ok());
  auto size = next_of<ipc::SizeEvent>(viewer);
  EXPECT_EQ(size.rows, 50);
  EXPECT_EQ(size.cols, 120);
  // The controller gets no reply and no "size": its next event is the sessions list.
  ASSERT_TRUE(controller.send_request("sessions", nullptr).ok());
  // Output is skipped because the program may write at any time; a reply or "size" caused by the
  // resize would be found here ahead of the session list.
  ipc::BrainEvent next =
      next_matching(controller, [](const ipc::BrainEvent& e) { return !e.is<ipc::BrainEvent::Output>(); });
  EXPECT_TRUE(next.is<ipc::BrainEvent::Sessions>());
  ASSERT_TRUE(controller.send_request("kill", base::Json{{"session_id", id}}).ok());
  EXPECT_TRUE(session_disappears(controller, id));
}

TEST_F(BrokerFixture, InputReachesTheProgramOncePerOperation) {
  auto b = brain();
  auto id = spawn(b, "read line; echo got:$line; read again; echo got:$again");
  auto send_input = [&](const std::string& text, std::uint64_t op) {
    ASSERT_TRUE(b.send_request("input", base::Json{{"session_id", id},
                                                   {"data_b64", base::b64_encode(base::as_bytes(text))},
                                                   {"op_id", op}})
                    .ok());
  };
  // Keeps what is read while waiting for replies, because output and "exit" may arrive among them
  // and cannot be read again.
  std::vector<ipc::BrainEvent> all;
  auto applied = [&] {
    auto events = read_until(
        b, [](const ipc::BrainEvent& e) { return e.is<ipc::AppliedEvent>() || e.is<base::Error>(); });
    all.insert(all.end(), events.begin(), events.end());
    const auto* reply = events.back().get<ipc::AppliedEvent>();
    // An error also ends the wait and leaves `reply` null, so it counts as not applied; a repeated
    // operation is answered, but with applied_now false.
    return reply != nullptr && reply->applied_now;
  };
  send_input("one\n", 7);
  EXPECT_TRUE(applied());
  // Same text and same op_id as before. Were it applied again, the second read would take "one"
  // and the program would print "got:one" twice.
  send_input("one\n", 7);
  EXPECT_FALSE(applied());
  send_input("two\n", 8);
  EXPECT_TRUE(applied());
  // The program may have ended, and its "exit" come, before the last reply: that reply is the
  // command's, the "exit" the session's, and nothing orders one after the other.
  bool exited =
      std::any_of(all.begin(), all.end(), [](const ipc::BrainEvent& e) { return e.is<ipc::ExitEvent>(); });
  // Reads on only if something is still outstanding; with both already in `all`, the wait would be
  // for events that do not come again.
  if (!exited || output_text(all).find("got:two") == std::string::npos)
    read_until(b, [&](const ipc::BrainEvent& e) {
      exited |= e.is<ipc::ExitEvent>();
      all.push_back(e);
      std::string out = output_text(all);
      return exited && out.find("got:two") != std::string::npos;
    });
  std::string out = output_text(all);
  EXPECT_NE(out.find("got:one"), std::string::npos) << out;
  // Searches again from one character past the first match, so a second "got:one" anywhere later
  // is found.
  EXPECT_EQ(out.find("got:one", out.find("got:one") + 1), std::string::npos) << out;
}

}  // namespace
}  // namespace orv::broker::testing
