#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "broker_fixture.hpp"
#include "store/info.hpp"
#include "store/perch.hpp"

namespace orv::broker::testing {
namespace {

ipc::SubscribedReply subscribe(ipc::BrainClient& b, std::uint64_t id, std::uint64_t from, const char* intent,
                               std::optional<std::string> by = std::nullopt) {
  EXPECT_TRUE(b.send_request("subscribe", subscribe_payload(id, from, intent, std::move(by))).ok());
  return next_of<ipc::SubscribedReply>(b);
}

TEST_F(BrokerFixture, RoleMatrixOfSubscribe) {
  auto spawner = brain();
  auto id = spawn(spawner, "sleep 30");
  auto a = brain();
  auto b = brain();
  auto c = brain();
  auto d = brain();

  // The spawner has no label, so a labelled controller replaces it quietly.
  auto ra = subscribe(a, id, 0, "control", "a");
  EXPECT_EQ(ra.session_id, id);
  EXPECT_EQ(ra.outcome.kind, ipc::SubscribeOutcome::Kind::Controller);

  auto rb = subscribe(b, id, 0, "control", "b");
  EXPECT_EQ(rb.outcome.kind, ipc::SubscribeOutcome::Kind::BusyControlled);
  EXPECT_EQ(rb.outcome.by, "a");

  // The same label takes the seat again.
  EXPECT_EQ(subscribe(d, id, 0, "control", "a").outcome.kind, ipc::SubscribeOutcome::Kind::Controller);

  // No label while a labelled controller holds it: a viewer, whatever the intent.
  EXPECT_EQ(subscribe(c, id, 0, "take").outcome.kind, ipc::SubscribeOutcome::Kind::Viewer);

  // Take-over: the old controller (d, label "a") is told who displaced it.
  EXPECT_EQ(subscribe(b, id, 0, "take", "b").outcome.kind, ipc::SubscribeOutcome::Kind::TookControl);
  auto displaced = next_of<ipc::DisplacedEvent>(d);
  EXPECT_EQ(displaced.session_id, id);
  EXPECT_EQ(displaced.by, "b");

  ASSERT_TRUE(spawner.send_request("sessions", nullptr).ok());
  auto rows = next_of<ipc::BrainEvent::Sessions>(spawner).sessions;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].controller_by, std::optional<std::string>("b"));

  // Only the controller may resize now.
  ASSERT_TRUE(
      spawner.send_request("resize", base::Json{{"session_id", id}, {"rows", 30}, {"cols", 90}}).ok());
  EXPECT_EQ(next_error(spawner),
            "resize is controller-exclusive: only the interactive controller may resize");

  ASSERT_TRUE(b.send_request("unsubscribe", base::Json{{"session_id", id}}).ok());
  ASSERT_TRUE(b.send_request("sessions", nullptr).ok());
  rows = next_of<ipc::BrainEvent::Sessions>(b).sessions;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].controller_by.has_value());
  ASSERT_TRUE(spawner.send_request("kill", base::Json{{"session_id", id}}).ok());
}

TEST_F(BrokerFixture, ViewerCap) {
  auto spawner = brain();
  auto id = spawn(spawner, "sleep 30");
  auto viewers = brain();
  for (int i = 0; i < 32; ++i)
    ASSERT_EQ(subscribe(viewers, id, 0, "viewer").outcome.kind, ipc::SubscribeOutcome::Kind::Viewer) << i;
  auto over = subscribe(viewers, id, 0, "viewer");
  EXPECT_EQ(over.outcome.kind, ipc::SubscribeOutcome::Kind::BusyControlled);
  EXPECT_EQ(over.outcome.by, "viewer cap reached");
  ASSERT_TRUE(spawner.send_request("kill", base::Json{{"session_id", id}}).ok());
}

TEST_F(BrokerFixture, ViewerReplaysFromASequenceNumber) {
  auto spawner = brain();
  // Three writes a second apart: three chunks, unless a loaded machine kept the session's reader
  // from the terminal long enough for two of them to arrive together.
  ASSERT_TRUE(
      spawner.send_request("spawn", spawn_payload("printf a; sleep 1; printf b; sleep 1; printf c; sleep 30"))
          .ok());
  std::uint64_t id = 0;
  std::string output;
  std::uint64_t chunks = 0;
  read_until(spawner, [&](const ipc::BrainEvent& e) {
    if (const auto* s = e.get<ipc::Spawned>()) id = s->session_id;
    if (const auto* o = e.get<ipc::BrainEvent::Output>()) {
      output.append(o->data.begin(), o->data.end());
      chunks = o->seq + 1;
    }
    return id != 0 && output == "abc";
  });
  ASSERT_NE(id, 0u);
  ASSERT_GE(chunks, 2u) << "all the output came in one chunk";
  auto viewer = brain();
  ASSERT_TRUE(viewer.send_request("subscribe", subscribe_payload(id, 1, "viewer")).ok());
  // Raw frames: the viewer's first frame is "size", then the replay from seq 1.
  std::vector<ipc::Envelope> frames;
  while (frames.size() < chunks) {
    auto envelope = viewer.read_envelope(std::nullopt);
    ASSERT_TRUE(envelope.ok()) << envelope.error().message;
    if (envelope->kind != "subscribed") frames.push_back(*envelope);
  }
  EXPECT_EQ(frames[0].kind, "size");
  std::uint64_t expect = 1;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    if (frames[i].kind != "output") continue;
    EXPECT_EQ(frames[i].payload["seq"], expect++);
  }
  EXPECT_EQ(expect, chunks);
  ASSERT_TRUE(spawner.send_request("kill", base::Json{{"session_id", id}}).ok());
}

TEST_F(BrokerFixture, StalledViewerIsEvictedWhileTheControllerKeepsReceiving) {
  auto controller = brain(30s);
  // Plenty of output in many chunks, then a pause so the session is still there.
  std::string script =
      "i=0; while [ $i -lt 600 ]; do head -c 6000 /dev/zero | tr '\\\\0' x; echo; i=$((i+1)); done; sleep 30";
  ASSERT_TRUE(controller.send_request("spawn", spawn_payload(script)).ok());
  // Output can come before "spawned": it counts too.
  std::uint64_t id = 0;
  std::size_t received = 0;
  read_until(controller, [&](const ipc::BrainEvent& e) {
    if (const auto* o = e.get<ipc::BrainEvent::Output>()) received += o->data.size();
    if (const auto* s = e.get<ipc::Spawned>()) id = s->session_id;
    return id != 0;
  });
  auto stalled = brain(30s);
  // Subscribe and then stop reading.
  ASSERT_TRUE(stalled.send_request("subscribe", subscribe_payload(id, 0, "viewer")).ok());
  read_until(controller, [&](const ipc::BrainEvent& e) {
    if (const auto* o = e.get<ipc::BrainEvent::Output>()) received += o->data.size();
    return received >= 600u * 6000u;
  });
  EXPECT_GE(received, 600u * 6000u);
  // The stalled viewer, reading again, gets what its writer already held, then
  // "viewer_evicted". On a slow machine the controller's reading can outlast the connection
  // writer's bound; then the viewer's connection was cut instead, and it finds the end after
  // what was written.
  std::optional<ipc::Envelope> evicted;
  for (int i = 0; i < 100000 && !evicted; ++i) {
    auto envelope = stalled.read_envelope(std::nullopt);
    if (!envelope.ok()) {
      EXPECT_NE(envelope.error().kind, base::ErrorKind::TimedOut) << "the stalled viewer was left hanging";
      break;
    }
    if (envelope->kind == "viewer_evicted") evicted = *envelope;
  }
  if (evicted) {
    EXPECT_EQ(evicted->payload["session_id"], id);
  }
  ASSERT_TRUE(controller.send_request("kill", base::Json{{"session_id", id}}).ok());
}

TEST_F(BrokerFixture, ConnectionEndDetachesItsSubscriptions) {
  auto spawner = brain();
  auto id = spawn(spawner, "sleep 30");
  {
    auto a = brain();
    EXPECT_EQ(subscribe(a, id, 0, "control", "a").outcome.kind, ipc::SubscribeOutcome::Kind::Controller);
  }
  // Once a's connection is cleaned up the seat is free again: "b" becomes controller.
  auto b = brain();
  EXPECT_TRUE(testsupport::eventually([&] {
    if (!b.send_request("sessions", nullptr).ok()) return false;
    auto rows = next_of<ipc::BrainEvent::Sessions>(b).sessions;
    return rows.size() == 1 && !rows[0].controller_by.has_value();
  }));
  EXPECT_EQ(subscribe(b, id, 0, "control", "b").outcome.kind, ipc::SubscribeOutcome::Kind::Controller);
  ASSERT_TRUE(spawner.send_request("kill", base::Json{{"session_id", id}}).ok());
}

}  // namespace
}  // namespace orv::broker::testing

namespace orv::broker::testing {
namespace {

TEST_F(BrokerFixture, InfoJsonMirrorsControllerAndViewers) {
  auto dir = store::session_dir("ep-info");
  ASSERT_TRUE(dir.ok());
  std::filesystem::create_directories(*dir);
  {
    std::ofstream file(*dir / "info.json");
    file
        << R"({"id":"ep-info","started":"0","pid":1,"session_id":"s","state":"running","driven_by":"stale"})";
  }
  auto spawner = brain();
  auto payload = spawn_payload("sleep 30");
  payload["endpoint"] = "ep-info";
  ASSERT_TRUE(spawner.send_request("spawn", payload).ok());
  auto id = next_of<ipc::Spawned>(spawner).session_id;
  // The spawner has no label: driven_by is removed.
  auto info = store::read_info(*dir);
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->driven_by.has_value());

  auto a = brain();
  EXPECT_EQ(subscribe(a, id, 0, "control", "a").outcome.kind, ipc::SubscribeOutcome::Kind::Controller);
  info = store::read_info(*dir);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->driven_by, std::optional<std::string>("a"));

  auto v = brain();
  EXPECT_EQ(subscribe(v, id, 0, "viewer").outcome.kind, ipc::SubscribeOutcome::Kind::Viewer);
  info = store::read_info(*dir);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->viewer_count, std::optional<std::uint32_t>(1));

  ASSERT_TRUE(v.send_request("unsubscribe", base::Json{{"session_id", id}}).ok());
  ASSERT_TRUE(v.send_request("sessions", nullptr).ok());
  (void)next_of<ipc::BrainEvent::Sessions>(v);
  info = store::read_info(*dir);
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->viewer_count.has_value());
  EXPECT_EQ(info->id, "ep-info");
  ASSERT_TRUE(spawner.send_request("kill", base::Json{{"session_id", id}}).ok());
  // Wait until the session is gone, so the connections' clean-up writes no info.json while the
  // test program is already exiting.
  EXPECT_TRUE(testsupport::eventually([&] {
    if (!spawner.send_request("sessions", nullptr).ok()) return false;
    return next_of<ipc::BrainEvent::Sessions>(spawner).sessions.empty();
  }));
}

}  // namespace
}  // namespace orv::broker::testing
