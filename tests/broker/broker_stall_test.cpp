// Clients that stop reading never hold up a well-behaved brain: a stalled viewer is evicted
// once its queue is full, a stalled controller is dropped by the stall rule (or, at the
// latest, when its connection writer gives up), and meanwhile the other brain of the same
// session goes on receiving every chunk.
//
// The session runs a program that prints one batch of lines per line of input. The
// well-behaved brain asks for the next batch only when it has read the whole previous one, so
// its own queue never holds more than one batch and it cannot fall behind however loaded the
// machine is; the stalled client, which reads nothing, falls behind by a batch every round.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "broker/fanout.hpp"
#include "broker/session.hpp"
#include "broker_fixture.hpp"
#include "ipc/conn_writer.hpp"
#include "store/info.hpp"
#include "store/perch.hpp"
#include "support/stall_support.hpp"

namespace orv::broker::testing {
namespace {

// Lines per batch: below the viewer queue's 256 with room for the marker and the echoed input.
constexpr int BATCH_LINES = 240;

// One batch of numbered lines per input line, each line its own write with a short pause so
// that most become chunks of their own, then the marker "END<k>.".
const std::string BATCH_PROGRAM =
    "$|=1; my $k=0; while (defined(my $l=<STDIN>)) { for my $i (1.." + std::to_string(BATCH_LINES) +
    ") { syswrite(STDOUT, \"b${k}l$i\\n\"); select(undef,undef,undef,0.0002); } "
    "syswrite(STDOUT, \"END$k.\\n\"); $k++; }";

base::Json batch_spawn_payload(std::optional<std::string> endpoint = std::nullopt) {
  base::Json j{
      {"program", "perl"}, {"args", base::Json::array({"-e", BATCH_PROGRAM})}, {"rows", 24}, {"cols", 80}};
  if (endpoint) j["endpoint"] = *endpoint;
  return j;
}

// The well-behaved brain's loop: asks for a batch, reads every event, notes each output's
// arrival, checks that output seqs follow each other without a hole, and asks for the next
// batch once the marker of the current one arrived.
struct BatchDriver {
  BatchDriver(ipc::BrainClient& b, std::uint64_t id) : brain(b), session_id(id) {}

  ipc::BrainClient& brain;
  std::uint64_t session_id;
  testsupport::Arrivals arrivals;
  std::atomic<bool> stop{false};
  std::atomic<int> batches{0};
  std::atomic<std::uint64_t> last_seq{0};
  std::atomic<bool> failed{false};
  std::string failure;  // read by the test thread only after join
  bool hole = false;

  void fail(std::string why) {
    failure = std::move(why);
    failed.store(true);
  }

  void run(testsupport::StallClock::time_point deadline) {
    const base::Json ask{{"session_id", session_id}, {"data_b64", base::b64_encode(base::as_bytes("g\n"))}};
    if (!brain.send_request("input", ask).ok()) {
      fail("input could not be sent");
      return;
    }
    std::string text;
    std::optional<std::uint64_t> last;
    for (;;) {
      if (testsupport::StallClock::now() > deadline) {
        fail("deadline passed");
        return;
      }
      auto event = brain.next_event();
      if (!event.ok()) {
        fail("read failed: " + event.error().message);
        return;
      }
      if (const auto* error = event->get<base::Error>()) {
        fail("error event: " + error->message);
        return;
      }
      const auto* out = event->get<ipc::BrainEvent::Output>();
      if (out == nullptr) continue;
      arrivals.note();
      if (last && out->seq != *last + 1) hole = true;
      last = out->seq;
      last_seq.store(out->seq);
      text.append(out->data.begin(), out->data.end());
      const std::string marker = "END" + std::to_string(batches.load()) + ".";
      auto at = text.find(marker);
      if (at == std::string::npos) continue;
      text.erase(0, at + marker.size());
      batches.fetch_add(1);
      if (stop.load()) return;
      if (!brain.send_request("input", ask).ok()) {
        fail("input could not be sent");
        return;
      }
    }
  }
};

void make_info(const std::string& endpoint) {
  auto dir = store::session_dir(endpoint);
  ASSERT_TRUE(dir.ok());
  std::filesystem::create_directories(*dir);
  std::ofstream file(*dir / "info.json");
  file << R"({"id":")" << endpoint << R"(","started":"0","pid":1,"session_id":"s","state":"running"})";
}

std::optional<std::uint32_t> viewer_count(const std::string& endpoint) {
  auto dir = store::session_dir(endpoint);
  if (!dir.ok()) return std::nullopt;
  auto info = store::read_info(*dir);
  return info ? info->viewer_count : std::nullopt;
}

// Reads raw frames until `done` accepts one or a read fails; the frames read are returned.
template <class Done>
std::vector<ipc::Envelope> read_raw_until(platform::LocalStream& stream, Done&& done) {
  std::vector<ipc::Envelope> frames;
  for (int i = 0; i < 100000; ++i) {
    auto envelope = ipc::read_frame(stream);
    if (!envelope.ok()) break;
    frames.push_back(std::move(envelope).value());
    if (done(frames.back())) break;
  }
  return frames;
}

std::vector<std::uint64_t> output_seqs(const std::vector<ipc::Envelope>& frames) {
  std::vector<std::uint64_t> seqs;
  for (const auto& f : frames)
    if (f.kind == "output") seqs.push_back(f.payload.at("seq").get<std::uint64_t>());
  return seqs;
}

bool contiguous(const std::vector<std::uint64_t>& seqs) {
  for (std::size_t i = 1; i < seqs.size(); ++i)
    if (seqs[i] != seqs[i - 1] + 1) return false;
  return true;
}

bool rising(const std::vector<std::uint64_t>& seqs) {
  for (std::size_t i = 1; i < seqs.size(); ++i)
    if (seqs[i] <= seqs[i - 1]) return false;
  return true;
}

// The first seq missing after the run that starts the list (one past its last when none is).
std::uint64_t first_missed(const std::vector<std::uint64_t>& seqs) {
  std::size_t i = 1;
  while (i < seqs.size() && seqs[i] == seqs[i - 1] + 1) ++i;
  return seqs[i - 1] + 1;
}

// "a-b c-d": the runs of consecutive seqs, to show where chunks were lost.
std::string runs_of(const std::vector<std::uint64_t>& seqs) {
  std::string text;
  for (std::size_t i = 0; i < seqs.size();) {
    std::size_t j = i;
    while (j + 1 < seqs.size() && seqs[j + 1] == seqs[j] + 1) ++j;
    text += (text.empty() ? "" : " ") + std::to_string(seqs[i]) + "-" + std::to_string(seqs[j]);
    i = j + 1;
  }
  return text;
}

std::optional<ipc::SessionInfo> session_row(ipc::BrainClient& monitor, std::uint64_t id) {
  EXPECT_TRUE(monitor.send_request("sessions", nullptr).ok());
  for (const auto& row : next_of<ipc::BrainEvent::Sessions>(monitor).sessions)
    if (row.session_id == id) return row;
  return std::nullopt;
}

TEST_F(BrokerFixture, StalledViewerIsEvictedAtItsQueueBoundWhileTheControllerKeepsReceiving) {
  const std::string endpoint = "ep-stalled-viewer";
  make_info(endpoint);
  // The viewer must meet its queue bound before its writer's bound: on a loaded machine the
  // session may take longer than the writer's 10 s to print 256 chunks.
  broker_->set_write_bound(120s);
  auto controller = brain(30s);
  ASSERT_TRUE(controller.send_request("spawn", batch_spawn_payload(endpoint)).ok());
  const std::uint64_t id = next_of<ipc::Spawned>(controller).session_id;

  auto stalled = raw(10s);
  testsupport::make_stalled(stalled);
  testsupport::send_command(stalled, "subscribe", subscribe_payload(id, 0, "viewer"));
  auto before = read_raw_until(stalled, [](const ipc::Envelope& e) { return e.kind == "subscribed"; });
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(before.back().kind, "subscribed");
  ASSERT_EQ(before.back().payload.at("role"), "viewer");
  ASSERT_EQ(viewer_count(endpoint), std::optional<std::uint32_t>(1));
  // From here on the viewer reads nothing.

  BatchDriver driver{controller, id};
  const auto started = testsupport::StallClock::now();
  std::thread pump([&] { driver.run(started + 120s); });

  std::optional<testsupport::StallClock::time_point> evicted_at;
  while (testsupport::StallClock::now() < started + 60s) {
    if (!viewer_count(endpoint)) {
      evicted_at = testsupport::StallClock::now();
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  const int batches_at_eviction = driver.batches.load();
  const std::uint64_t seq_at_eviction = driver.last_seq.load();

  // Reading again (well inside the writer's bound), the viewer gets what its writer held when
  // the eviction let go of its queue, then "viewer_evicted", then nothing more while the session
  // goes on printing.
  auto after = read_raw_until(stalled, [](const ipc::Envelope& e) { return e.kind == "viewer_evicted"; });
  ASSERT_TRUE(stalled.set_receive_timeout(1s).ok());
  const int batches_then = driver.batches.load();
  auto extra = ipc::read_frame(stalled);
  // Let the controller see a few more batches, so "nothing more" was tested against output.
  for (int i = 0; i < 3000 && driver.batches.load() < batches_then + 3 && !driver.failed.load(); ++i)
    std::this_thread::sleep_for(10ms);
  auto extra_late = ipc::read_frame(stalled);
  driver.stop = true;
  pump.join();
  ASSERT_TRUE(controller.send_request("kill", base::Json{{"session_id", id}}).ok());

  ASSERT_TRUE(evicted_at.has_value()) << "viewer_count never dropped";
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().kind, "viewer_evicted");
  EXPECT_EQ(after.back().payload.value("session_id", std::uint64_t{0}), id);
  EXPECT_FALSE(extra.ok()) << "a frame after viewer_evicted: " << extra->kind;
  EXPECT_FALSE(extra_late.ok()) << "a frame after viewer_evicted: " << extra_late->kind;
  auto seqs = output_seqs(before);
  for (auto s : output_seqs(after)) seqs.push_back(s);
  // Nothing was lost before the eviction, which came only once the writer's room was full (far
  // more than the queue's 256 lines) and then the queue.
  EXPECT_TRUE(contiguous(seqs));
  EXPECT_GE(seqs.size(), VIEWER_QUEUE_CAPACITY);

  EXPECT_TRUE(driver.failure.empty()) << driver.failure;
  EXPECT_FALSE(driver.hole) << "the controller missed output";
  const auto wait = driver.arrivals.longest_wait(started, *evicted_at);
  EXPECT_LT(wait, ipc::ConnWriter::DEFAULT_WRITE_BOUND) << "the controller was held up by the stalled viewer";
  EXPECT_GT(driver.arrivals.count_between(started, *evicted_at), 0u);
  std::cout << "[stall] viewer evicted " << testsupport::ms_between(started, *evicted_at)
            << " ms after output began, after " << seqs.size()
            << " queued or written events, at controller seq ~" << seq_at_eviction << " (batch "
            << batches_at_eviction << "); controller's longest wait meanwhile " << wait.count() << " ms\n";
}

TEST_F(BrokerFixture, StalledControllerIsDroppedWhileAViewerKeepsReceiving) {
  auto viewer = brain(30s);
  ASSERT_TRUE(viewer.send_request("spawn", batch_spawn_payload()).ok());
  const std::uint64_t id = next_of<ipc::Spawned>(viewer).session_id;

  // The spawner holds the seat without a label, so a labelled subscriber takes it quietly.
  auto stalled = raw(10s);
  testsupport::make_stalled(stalled);
  testsupport::send_command(stalled, "subscribe", subscribe_payload(id, 0, "control", "stalled"));
  auto before = read_raw_until(stalled, [](const ipc::Envelope& e) { return e.kind == "subscribed"; });
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(before.back().payload.at("role"), "controller");
  // From here on the controller reads nothing.

  ASSERT_TRUE(viewer.send_request("subscribe", subscribe_payload(id, 0, "viewer")).ok());
  ASSERT_EQ(next_of<ipc::SubscribedReply>(viewer).outcome.kind, ipc::SubscribeOutcome::Kind::Viewer);
  auto monitor = brain(30s);
  auto row = session_row(monitor, id);
  ASSERT_TRUE(row.has_value());
  ASSERT_EQ(row->controller_by, std::optional<std::string>("stalled"));

  BatchDriver driver{viewer, id};
  const auto started = testsupport::StallClock::now();
  std::thread pump([&] { driver.run(started + 150s); });

  std::optional<testsupport::StallClock::time_point> dropped_at;
  bool writer_gave_up_first = false;
  while (testsupport::StallClock::now() < started + 90s && !driver.failed.load()) {
    row = session_row(monitor, id);
    if (row && row->controller_by != std::optional<std::string>("stalled")) {
      dropped_at = testsupport::StallClock::now();
      writer_gave_up_first = testsupport::peer_hung_up(stalled, 0ms);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  const int batches_at_drop = driver.batches.load();
  const std::uint64_t seq_at_drop = driver.last_seq.load();

  // A few more batches after the drop: the session goes on.
  for (int i = 0; i < 3000 && driver.batches.load() < batches_at_drop + 3 && !driver.failed.load(); ++i)
    std::this_thread::sleep_for(10ms);
  driver.stop = true;
  pump.join();

  // Reading again, the dropped controller gets what its writer held at the drop (or the end,
  // once its writer gave up) and no event about the drop.
  ASSERT_TRUE(stalled.set_receive_timeout(3s).ok());
  auto backlog = read_raw_until(stalled, [](const ipc::Envelope&) { return false; });
  for (const auto& frame : backlog) EXPECT_NE(frame.kind, "displaced");
  auto seqs = output_seqs(before);
  for (auto s : output_seqs(backlog)) seqs.push_back(s);
  // In order, each once. Chunks offered while its queue was full are lost for it, so the seqs
  // may skip some: on a busy machine its feed can fall behind and fill the queue before
  // the socket is full, then take more once it runs again.
  EXPECT_TRUE(rising(seqs)) << runs_of(seqs);
  // Its cursor stopped at the first chunk it missed. Output goes to the writer in batches of
  // frames, and the cursor moves past a batch once all of it reached the socket: a writer that
  // gave up in the middle of a batch leaves the cursor at that batch's first chunk, although
  // whole frames of it reached the brain (which then sees them again on a resubscribe from
  // there, and its cursor drops them). Never beyond what reached it.
  row = session_row(monitor, id);
  ASSERT_TRUE(row.has_value());
  if (!seqs.empty()) {
    const std::uint64_t missed = first_missed(seqs);
    if (writer_gave_up_first) {
      EXPECT_LE(row->resume_seq, missed) << runs_of(seqs);
      EXPECT_GE(row->resume_seq, seqs.front());
    } else {
      EXPECT_EQ(row->resume_seq, missed) << runs_of(seqs);
    }
  }
  // The seat is free again.
  // Read raw: the ring has moved past resume_seq by now, and a brain reports the hole in the
  // replay as an error.
  ASSERT_TRUE(
      monitor.send_request("subscribe", subscribe_payload(id, row->resume_seq, "control", "next")).ok());
  EXPECT_EQ(read_until_kind(monitor, "subscribed").payload.value("role", ""), "controller");
  ASSERT_TRUE(monitor.send_request("kill", base::Json{{"session_id", id}}).ok());

  ASSERT_TRUE(dropped_at.has_value()) << "the stalled controller was never dropped: " << driver.failure;
  EXPECT_TRUE(driver.failure.empty()) << driver.failure;
  EXPECT_FALSE(driver.hole) << "the viewer missed output";
  const auto wait = driver.arrivals.longest_wait(started, *dropped_at);
  EXPECT_LT(wait, CONTROLLER_STALL) << "the viewer was held up by the stalled controller";
  // Filling the controller's queue takes more than 4096 chunks, so the viewer must have gone
  // through many batches while the controller sat stalled.
  EXPECT_GE(batches_at_drop, 10);
  std::cout << "[stall] controller dropped " << testsupport::ms_between(started, *dropped_at)
            << " ms after output began ("
            << (writer_gave_up_first ? "its writer had already given up" : "stall rule")
            << "), at viewer seq ~" << seq_at_drop << " (batch " << batches_at_drop << "), " << seqs.size()
            << " events reached it (seqs " << runs_of(seqs) << "); viewer's longest wait meanwhile "
            << wait.count() << " ms\n";
}

// How a steady but slow brain reads: `bytes` every `pause`, `reads` times, under the given write
// bound.
struct SteadyReadCase {
  const char* name;
  std::size_t bytes;
  std::chrono::milliseconds pause;
  int reads;
  std::chrono::milliseconds write_bound;
};

void PrintTo(const SteadyReadCase& pace, std::ostream* os) { *os << pace.name; }

class SteadyController : public BrokerFixture, public ::testing::WithParamInterface<SteadyReadCase> {};

// A controller that reads steadily but slowly, while its program writes 8000-byte lines without
// pause, keeps its role and its connection for as long as it reads. Its queue is full all along
// and frees room only as whole chunks reach its socket: at 2 KB/s one chunk of 8 KiB takes
// longer than the stall bound to read, so what shows that the brain reads is its socket taking
// bytes, in pieces small enough that each read frees room. The fast case shortens the write
// bound, so a writer that waits for a large buffered write to be read whole would miss it; the
// slow one keeps the bound brains get and reads for more than twice it.
TEST_P(SteadyController, KeepsItsRoleAndItsConnection) {
  const SteadyReadCase& pace = GetParam();
  broker_->set_write_bound(pace.write_bound);
  const base::Json flood{{"program", "perl"},
                         {"args", base::Json::array({"-e",
                                                     "$|=1; my $l = ('x' x 7999) . \"\\n\"; "
                                                     "while (1) { syswrite(STDOUT, $l) }"})},
                         {"rows", 24},
                         {"cols", 80}};
  // The slow brain spawns the program itself, so no other connection is sent its output.
  auto slow = raw(10s);
  testsupport::make_stalled(slow);
  testsupport::send_command(slow, "spawn", flood);
  auto spawned = read_raw_until(slow, [](const ipc::Envelope& e) { return e.kind == "spawned"; });
  ASSERT_FALSE(spawned.empty());
  ASSERT_EQ(spawned.back().kind, "spawned");
  const std::uint64_t id = spawned.back().payload.at("session_id").get<std::uint64_t>();
  testsupport::send_command(slow, "subscribe", subscribe_payload(id, 0, "control", "slow"));
  auto before = read_raw_until(slow, [](const ipc::Envelope& e) { return e.kind == "subscribed"; });
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(before.back().payload.at("role"), "controller");
  auto monitor = brain(30s);

  std::size_t read = 0;
  std::vector<std::uint8_t> buf(pace.bytes);
  for (int i = 0; i < pace.reads; ++i) {
    std::this_thread::sleep_for(pace.pause);
    auto n = slow.read_some(buf);
    ASSERT_TRUE(n.ok() && *n > 0) << "the connection ended after " << read << " bytes, " << i << " reads";
    read += *n;
    if (i % 4 == 3) {
      const auto row = session_row(monitor, id);
      ASSERT_TRUE(row.has_value());
      ASSERT_EQ(row->controller_by, std::optional<std::string>("slow"))
          << "the role went after " << read << " bytes, " << i + 1 << " reads";
    }
  }
  const auto row = session_row(monitor, id);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->controller_by, std::optional<std::string>("slow")) << "after " << read << " bytes read";
  EXPECT_FALSE(testsupport::peer_hung_up(slow, 0ms));
  std::cout << "[steady] " << pace.name << ": " << read << " bytes read in " << pace.reads
            << " reads, still the controller\n";
  ASSERT_TRUE(monitor.send_request("kill", base::Json{{"session_id", id}}).ok());
}

INSTANTIATE_TEST_SUITE_P(
    SlowButSteady, SteadyController,
    ::testing::Values(SteadyReadCase{"ThirtyTwoKBps", 16 * 1024, 500ms, 30, 3s},
                      SteadyReadCase{"TwoKBps", 4 * 1024, 2s, 13, ipc::ConnWriter::DEFAULT_WRITE_BOUND}),
    [](const ::testing::TestParamInfo<SteadyReadCase>& info) { return std::string(info.param.name); });

TEST_F(BrokerFixture, ExitReachesAViewerAtOnceBehindAStalledController) {
  auto viewer = brain(30s);
  ASSERT_TRUE(viewer.send_request("spawn", batch_spawn_payload()).ok());
  const std::uint64_t id = next_of<ipc::Spawned>(viewer).session_id;
  auto stalled = raw(10s);
  testsupport::make_stalled(stalled);
  testsupport::send_command(stalled, "subscribe", subscribe_payload(id, 0, "control", "stalled"));
  auto before = read_raw_until(stalled, [](const ipc::Envelope& e) { return e.kind == "subscribed"; });
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(before.back().payload.at("role"), "controller");
  ASSERT_TRUE(viewer.send_request("subscribe", subscribe_payload(id, 0, "viewer")).ok());
  ASSERT_EQ(next_of<ipc::SubscribedReply>(viewer).outcome.kind, ipc::SubscribeOutcome::Kind::Viewer);

  // A few batches: enough to fill the stalled controller's socket, far from filling its queue.
  BatchDriver driver(viewer, id);
  std::thread pump([&] { driver.run(testsupport::StallClock::now() + 60s); });
  for (int i = 0; i < 3000 && driver.batches.load() < 3 && !driver.failed.load(); ++i)
    std::this_thread::sleep_for(10ms);
  driver.stop = true;
  pump.join();
  ASSERT_TRUE(driver.failure.empty()) << driver.failure;
  auto monitor = brain(30s);
  auto row = session_row(monitor, id);
  ASSERT_TRUE(row.has_value());
  ASSERT_EQ(row->controller_by, std::optional<std::string>("stalled"));

  // The exit watcher only marks "exit" as each feed's last frame: the viewer's feed, which has
  // nothing else left, writes it at once, whatever the stalled controller's connection does; when
  // the watcher wrote itself, it waited behind the stalled connection until the writer gave up.
  const auto killed = testsupport::StallClock::now();
  ASSERT_TRUE(monitor.send_request("kill", base::Json{{"session_id", id}}).ok());
  auto exit = next_of<ipc::ExitEvent>(viewer);
  const auto waited = testsupport::StallClock::now() - killed;
  EXPECT_EQ(exit.session_id, id);
  EXPECT_LT(waited, 3s) << "the exit waited for the stalled controller";
  std::cout << "[stall] exit reached the viewer "
            << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
            << " ms after the kill, behind a stalled controller (writer bound "
            << ipc::ConnWriter::DEFAULT_WRITE_BOUND.count() << " ms)\n";
}

// A controller that reads nothing while its program prints more than its queue holds, and reads
// again only once the program has ended, gets "exit" after all the output its queue took, and
// nothing after it. (Output its full queue refused is lost for it; had the printing gone on for
// the stall bound after that, it would have been dropped, and heard nothing more at all.)
TEST_F(BrokerFixture, ExitIsTheLastFrameOfAControllerThatReadsLate) {
  auto stalled = raw(10s);
  testsupport::make_stalled(stalled);
  testsupport::send_command(stalled, "spawn",
                            spawn_payload("head -c 30000000 /dev/zero | tr '\\0' x; exit 3"));
  auto before = read_raw_until(stalled, [](const ipc::Envelope& e) { return e.kind == "spawned"; });
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(before.back().kind, "spawned");
  const auto id = before.back().payload.at("session_id").get<std::uint64_t>();
  // From here on it reads nothing until the session is gone: by then "exit" was handed out.
  const auto started = testsupport::StallClock::now();
  ASSERT_TRUE(testsupport::eventually([&] {
    return broker_->sessions()->with_entries([&](auto& entries) { return !entries.contains(id); });
  }));
  const auto ended = testsupport::StallClock::now();
  auto frames = read_raw_until(stalled, [](const ipc::Envelope& e) { return e.kind == "exit"; });
  const bool exited = !frames.empty() && frames.back().kind == "exit";
  std::vector<std::string> after_exit;
  if (exited) {
    // Whatever a feed still held would come before the answer to this.
    testsupport::send_command(stalled, "sessions", nullptr);
    for (const auto& frame :
         read_raw_until(stalled, [](const ipc::Envelope& e) { return e.kind == "sessions-reply"; }))
      if (frame.kind != "sessions-reply") after_exit.push_back(frame.kind);
    EXPECT_EQ(frames.back().payload.value("code", 0), 3);
  }
  auto seqs = output_seqs(before);
  for (auto s : output_seqs(frames)) seqs.push_back(s);
  std::cout << "[stall] the program printed for " << testsupport::ms_between(started, ended)
            << " ms while its controller read nothing; " << seqs.size() << " outputs reached it (seqs "
            << runs_of(seqs) << "), then " << (exited ? "exit" : "no exit (dropped)") << ", then "
            << after_exit.size() << " frames\n";
  EXPECT_TRUE(rising(seqs)) << runs_of(seqs);
  EXPECT_TRUE(after_exit.empty()) << after_exit.size() << " frames after exit, the first "
                                  << after_exit.front();
}

}  // namespace
}  // namespace orv::broker::testing
