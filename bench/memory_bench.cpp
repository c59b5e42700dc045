// Memory: the resident set of a broker process (with its loopback network host) when idle, and
// when it holds one session whose output ring is full and one inbound network stream whose ring
// is full, beside the payload bytes those two rings hold. The broker under test runs as a child
// process; a second, in-process broker sends it the stream.
//
// "busy": the resident set of a broker with 8 busy sessions, each streaming far more than its
// ring keeps to a controller that reads slower than its program writes (so its queue stays
// full), beside the payload those 8 rings and the controllers' queues hold (a queue keeps its
// chunks until they are delivered, also those its ring let go). Output held once costs about
// that payload alone.
//
// "streams": what finished network streams keep. Two brokers under test run as child
// processes; brains open 1000 streams on the first one's loopback connection (ending the far
// end of each too), then 500 on a QUIC connection to the second, twice each, sending 5 bytes
// with an op id and the end on each stream, and the growth of each resident set over each
// round is measured once every stream has ended at both ends (the QUIC streams after the
// receiving host's reply window) and the brains have left.
//
//   memory_bench                       (the two rings)
//   memory_bench busy                  (8 busy sessions)
//   memory_bench streams               (finished streams)
//   memory_bench serve <socket name>   (the broker under test)

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <limits>

#include "base/base64.hpp"
#include "bench_common.hpp"
#include "nethost/nethost_ring.hpp"

extern char** environ;

using namespace orv;
using namespace orv::bench;

namespace {

constexpr std::size_t CHUNK_BYTES = 64 * 1024;

int serve(const std::string& name) {
  const char* root = std::getenv("ORV_HOME");
  if (root == nullptr) die("ORV_HOME unset");
  // Each broker under test has a journal of its own: a journal belongs to one broker.
  auto broker = start_broker(name, std::filesystem::path(root) / ("served-" + name), true);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

double rss_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
  die("no VmRSS for " + std::to_string(pid));
}

// The byte count of output events until the broker has been quiet for a while (a replay ends
// without a marker); the read bound is what ends it, and the client is done for afterwards.
std::uint64_t replay_bytes(ipc::BrainClient& viewer) {
  must(viewer.set_read_timeout(std::chrono::milliseconds(1500)), "viewer timeout");
  std::uint64_t got = 0;
  // Raw envelopes: the replay starts past seq 0, which the client's cursor would call a gap.
  for (;;) {
    auto envelope = viewer.read_envelope(std::nullopt);
    if (!envelope.ok()) return got;
    if (envelope->kind != "output") continue;
    got +=
        must(base::b64_decode(envelope->payload.at("data_b64").get<std::string>()), "output base64").size();
  }
}

// The broker under test, as a child process serving `name`.
pid_t spawn_server(const std::string& exe, const std::string& name) {
  std::vector<std::string> args{exe, "serve", name};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) die("posix_spawn");
  return child;
}

void stop_server(pid_t child) {
  ::kill(child, SIGTERM);
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
}

std::uint64_t spawn_session(ipc::BrainClient& brain, const std::vector<std::string>& args) {
  must(brain.send_request("spawn",
                          base::Json{{"program", self_exe()}, {"args", args}, {"rows", 24}, {"cols", 80}}),
       "spawn");
  for (;;) {
    auto event = must(brain.next_event(), "spawned");
    if (const auto* spawned = event.get<ipc::Spawned>()) return spawned->session_id;
    if (const auto* error = event.get<base::Error>()) die("spawn: " + error->message);
  }
}

void send_go(ipc::BrainClient& brain, std::uint64_t session_id) {
  must(brain.send_request("input",
                          base::Json{{"session_id", session_id},
                                     {"data_b64", base::b64_encode(base::as_bytes(std::string_view("g")))}}),
       "go byte");
}

// The output events a brain got until the broker had been quiet for a while, as replay_bytes:
// each one's seq and payload size, in the order they came.
using Outputs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

Outputs outputs_until_quiet(ipc::BrainClient& brain) {
  must(brain.set_read_timeout(std::chrono::milliseconds(1500)), "read timeout");
  Outputs got;
  for (;;) {
    auto envelope = brain.read_envelope(std::nullopt);
    if (!envelope.ok()) return got;
    if (envelope->kind != "output") continue;
    got.emplace_back(
        envelope->payload.at("seq").get<std::uint64_t>(),
        must(base::b64_decode(envelope->payload.at("data_b64").get<std::string>()), "output base64").size());
  }
}

// The payload of those below `below` (all of them by default).
std::uint64_t payload_below(const Outputs& outputs,
                            std::uint64_t below = std::numeric_limits<std::uint64_t>::max()) {
  std::uint64_t bytes = 0;
  for (const auto& [seq, size] : outputs)
    if (seq < below) bytes += size;
  return bytes;
}

// The oldest seq among them; with none, above every seq.
std::uint64_t oldest_seq(const Outputs& outputs) {
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  for (const auto& [seq, size] : outputs) oldest = std::min(oldest, seq);
  return oldest;
}

// A viewer's replay of the session's ring: what the ring holds once its output has ended.
Outputs ring_outputs(const std::string& name, std::uint64_t session_id) {
  auto viewer = connect_brain(name);
  must(viewer.send_request("subscribe",
                           base::Json{{"session_id", session_id}, {"from_seq", 0}, {"intent", "viewer"}}),
       "subscribe viewer");
  return outputs_until_quiet(viewer);
}

constexpr int BUSY_SESSIONS = 8;
constexpr std::uint64_t BUSY_OUTPUT = 64ull << 20;  // two rings' worth at full chunks, more at smaller
constexpr auto SLOW_READ = std::chrono::milliseconds(1);

int run_busy() {
  TempHome home;
  const std::string exe = self_exe();
  const auto name = socket_name("memory-busy");
  pid_t child = spawn_server(exe, name);
  {
    auto probe = connect_brain(name);
    (void)must(probe.net_status(), "net-status");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double idle = rss_bytes(child);

  struct Busy {
    orv::ipc::BrainClient controller;
    std::uint64_t session_id = 0;
    std::filesystem::path done;
  };
  std::vector<Busy> sessions;
  for (int i = 0; i < BUSY_SESSIONS; ++i) {
    Busy busy{connect_brain(name), 0, home.path() / ("done-" + std::to_string(i))};
    busy.session_id =
        spawn_session(busy.controller, {"writer", std::to_string(BUSY_OUTPUT), "1", busy.done.string()});
    sessions.push_back(std::move(busy));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Each controller reads one event per pause, far slower than its program writes, for as long
  // as the measurement lasts; raw envelopes, because such a controller sees gaps.
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (auto& busy : sessions) {
    must(busy.controller.set_read_timeout(std::chrono::milliseconds(200)), "controller timeout");
    send_go(busy.controller, busy.session_id);
    readers.emplace_back([&busy, &stop] {
      while (!stop.load()) {
        (void)busy.controller.read_envelope(std::nullopt);
        std::this_thread::sleep_for(SLOW_READ);
      }
    });
  }
  const auto deadline = Clock::now() + std::chrono::seconds(180);
  auto all_done = [&] {
    return std::all_of(sessions.begin(), sessions.end(),
                       [](const Busy& b) { return std::filesystem::exists(b.done); });
  };
  while (!all_done()) {
    if (Clock::now() > deadline) die("busy sessions did not finish their output");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The output has just ended; the controllers are still far behind, their queues full. They
  // stop reading first, so that what their queues hold when the resident set is taken is what
  // they get afterwards.
  stop = true;
  for (auto& t : readers) t.join();
  double busy_rss = 0;
  for (int i = 0; i < 5; ++i) {
    busy_rss = std::max(busy_rss, rss_bytes(child));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Every controller reads what its queue still holds, all at once: a brain that reads nothing
  // for the connection writer's write bound is let go, and its queue with it, so one waiting
  // for its turn behind the others would find its queue gone. What each gets from below its
  // ring's oldest seq is what its queue alone kept.
  std::vector<Outputs> delivered(sessions.size());
  {
    std::vector<std::thread> drains;
    for (std::size_t i = 0; i < sessions.size(); ++i)
      drains.emplace_back([&, i] { delivered[i] = outputs_until_quiet(sessions[i].controller); });
    for (auto& t : drains) t.join();
  }
  std::uint64_t held = 0;
  std::uint64_t queued = 0;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const Outputs ring = ring_outputs(name, sessions[i].session_id);
    held += payload_below(ring);
    queued += payload_below(delivered[i], oldest_seq(ring));
  }
  stop_server(child);

  result("mem_busy_idle_rss_bytes", idle);
  result("mem_busy_rss_bytes", busy_rss);
  result("mem_busy_ring_bytes", static_cast<double>(held));
  result("mem_busy_queue_bytes", static_cast<double>(queued));
  return 0;
}

constexpr int LOOPBACK_STREAMS = 1000;
constexpr int QUIC_STREAMS = 500;
const base::Bytes SMALL_SEND{'h', 'e', 'l', 'l', 'o'};

std::size_t finished_rows(ipc::BrainClient& brain) {
  const auto rows = must(brain.net_streams(), "net-streams");
  return static_cast<std::size_t>(
      std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.finished; }));
}

void wait_finished(ipc::BrainClient& brain, std::size_t count, const std::string& what) {
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (finished_rows(brain) < count) {
    if (Clock::now() > deadline) die(what + ": streams did not finish");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// Opens `count` streams on the connection and sends SMALL_SEND and the end on each, journaled.
// On the loopback connection the far end (the stream registered just before the near one) is
// then ended too, so that both ends finish.
void open_and_finish(ipc::BrainClient& brain, std::uint64_t conn_id, int count, std::uint64_t& next_op,
                     bool loopback) {
  for (int i = 0; i < count; ++i) {
    auto opened = must(brain.net_stream_open(conn_id, std::nullopt), "net-stream-open");
    must(brain.net_stream_send(opened.stream_id, SMALL_SEND, next_op++, true), "net-stream-send");
    if (loopback) must(brain.net_stream_send(opened.stream_id - 1, {}, next_op++, true), "far end");
  }
}

// The resident set once nothing is left to settle: the brains have gone a moment ago.
double settled_rss(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return rss_bytes(pid);
}

std::uint64_t dial_loopback(ipc::BrainClient& brain) {
  must(brain.send_request("net-dial-loopback", nullptr), "net-dial-loopback");
  for (;;) {
    auto event = must(brain.next_event(), "loopback dialed");
    if (const auto* dialed = event.get<ipc::NetDialed>()) return dialed->conn_id;
    if (const auto* error = event.get<base::Error>()) die("net-dial-loopback: " + error->message);
  }
}

// RSS growth per stream end of each of two rounds of the same streams. The first round's
// includes what the allocator keeps of the round's high-water mark (a QUIC round's streams are
// all alive together until the receiving host's reply window has passed); the second reuses
// that, so its growth is what the finished streams keep.
struct Rounds {
  double first = 0;
  double second = 0;
};

int run_streams() {
  TempHome home;
  const std::string exe = self_exe();
  const auto name_1 = socket_name("memory-s1");
  const auto name_2 = socket_name("memory-s2");
  pid_t child_1 = spawn_server(exe, name_1);
  pid_t child_2 = spawn_server(exe, name_2);
  base::Json addr_2;
  {
    auto probe_1 = connect_brain(name_1);
    auto probe_2 = connect_brain(name_2);
    (void)must(probe_1.net_status(), "net-status 1");
    addr_2 = must(probe_2.net_status(), "net-status 2").addr;
  }
  std::uint64_t next_op = 1;

  Rounds loopback;
  std::uint64_t loop_conn = 0;
  {
    auto brain = connect_brain(name_1);
    loop_conn = dial_loopback(brain);
  }
  double at = settled_rss(child_1);
  for (int round = 1; round <= 2; ++round) {
    {
      auto brain = connect_brain(name_1);
      open_and_finish(brain, loop_conn, LOOPBACK_STREAMS, next_op, true);
      wait_finished(brain, static_cast<std::size_t>(2 * round * LOOPBACK_STREAMS), "loopback");
    }
    const double now = settled_rss(child_1);
    (round == 1 ? loopback.first : loopback.second) = (now - at) / (2.0 * LOOPBACK_STREAMS);
    at = now;
  }

  Rounds sender, receiver;
  std::uint64_t quic_conn = 0;
  {
    auto brain = connect_brain(name_1);
    quic_conn = must(brain.net_dial(addr_2, std::nullopt), "net-dial").conn_id;
  }
  double at_1 = settled_rss(child_1);
  double at_2 = settled_rss(child_2);
  for (int round = 1; round <= 2; ++round) {
    {
      auto brain = connect_brain(name_1);
      auto peer = connect_brain(name_2);
      open_and_finish(brain, quic_conn, QUIC_STREAMS, next_op, false);
      wait_finished(peer, static_cast<std::size_t>(round * QUIC_STREAMS), "QUIC, receiving end");
      // The receiving host ends its side of each stream once its reply window has passed.
      wait_finished(brain, static_cast<std::size_t>(4 * LOOPBACK_STREAMS + round * QUIC_STREAMS),
                    "QUIC, sending end");
    }
    const double now_1 = settled_rss(child_1);
    const double now_2 = settled_rss(child_2);
    (round == 1 ? sender.first : sender.second) = (now_1 - at_1) / QUIC_STREAMS;
    (round == 1 ? receiver.first : receiver.second) = (now_2 - at_2) / QUIC_STREAMS;
    at_1 = now_1;
    at_2 = now_2;
  }
  stop_server(child_1);
  stop_server(child_2);

  // Per stream end: a loopback open makes two (the near and the far end), a QUIC stream one in
  // each broker.
  result("mem_loopback_stream_first_bytes", loopback.first);
  result("mem_loopback_stream_bytes", loopback.second);
  result("mem_quic_stream_sender_first_bytes", sender.first);
  result("mem_quic_stream_sender_bytes", sender.second);
  result("mem_quic_stream_receiver_first_bytes", receiver.first);
  result("mem_quic_stream_receiver_bytes", receiver.second);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "writer")
    return run_writer(std::strtoull(argv[2], nullptr, 10), argc > 3 && std::string(argv[3]) == "1",
                      argc > 4 ? argv[4] : "");
  if (argc > 2 && std::string(argv[1]) == "serve") return serve(argv[2]);
  if (argc > 1 && std::string(argv[1]) == "busy") return run_busy();
  if (argc > 1 && std::string(argv[1]) == "streams") return run_streams();

  TempHome home;
  auto name_b = socket_name("memory-b");
  std::string exe = self_exe();
  pid_t child = spawn_server(exe, name_b);

  auto name_a = socket_name("memory-a");
  auto broker_a = start_broker(name_a, home.path() / "a", true);
  auto b = connect_brain(name_b);
  auto status_b = must(b.net_status(), "net-status at B");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double idle = rss_bytes(child);

  // One session whose program writes far more than its ring keeps, then stays alive.
  const std::uint64_t output = 64ull << 20;
  must(
      b.send_request("spawn", base::Json{{"program", exe},
                                         {"args", base::Json::array({"writer", std::to_string(output), "1"})},
                                         {"rows", 24},
                                         {"cols", 80}}),
      "spawn");
  std::uint64_t session_id = 0;
  while (session_id == 0) {
    auto event = must(b.next_event(), "spawned");
    if (const auto* spawned = event.get<ipc::Spawned>()) session_id = spawned->session_id;
    if (const auto* error = event.get<base::Error>()) die("spawn: " + error->message);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  must(b.send_request("input",
                      base::Json{{"session_id", session_id},
                                 {"data_b64", base::b64_encode(base::as_bytes(std::string_view("g")))}}),
       "go byte");
  // The controller reads everything, so nothing waits in its queue when the ring is measured.
  std::uint64_t got = 0;
  while (got < output) {
    auto event = must(b.next_event(), "output");
    if (const auto* out = event.get<orv::ipc::BrainEvent::Output>()) got += out->data.size();
    if (const auto* error = event.get<base::Error>()) die("output: " + error->message);
  }

  // One inbound stream at B, sent from A until its ring has wrapped; nobody subscribes at B.
  auto a = connect_brain(name_a);
  auto dialed = must(a.net_dial(status_b.addr, std::nullopt), "net-dial");
  auto opened = must(a.net_stream_open(dialed.conn_id, std::nullopt), "net-stream-open");
  base::Bytes chunk(CHUNK_BYTES, 0x5a);
  std::uint64_t stream_at_b = 0;
  for (int round = 0; round < 4096; ++round) {
    for (int i = 0; i < 64; ++i)
      must(a.net_stream_send(opened.stream_id, chunk, std::nullopt, false), "send");
    // A send is answered once the peer acknowledged it, so a listing now sees it all.
    must(a.net_streams(), "sync A");
    auto rows = must(b.net_streams(), "net-streams at B");
    if (!rows.empty() && rows.front().next_seq >= 2 * orv::nethost::NET_RING_CAPACITY) {
      stream_at_b = rows.front().stream_id;
      break;
    }
  }
  if (stream_at_b == 0) die("stream ring never filled");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double full = rss_bytes(child);

  // What the two rings hold: a viewer's replay of the session and a subscriber's of the stream.
  auto viewer = connect_brain(name_b);
  must(viewer.send_request("subscribe",
                           base::Json{{"session_id", session_id}, {"from_seq", 0}, {"intent", "viewer"}}),
       "subscribe viewer");
  std::uint64_t session_held = replay_bytes(viewer);
  auto reader = connect_brain(name_b);
  auto rows = must(reader.net_streams(), "net-streams at B");
  std::uint64_t target = rows.front().next_seq;
  // The ring holds exactly its capacity once it has wrapped.
  must(reader.net_stream_subscribe(stream_at_b, target - orv::nethost::NET_RING_CAPACITY),
       "subscribe stream");
  std::uint64_t stream_held = 0;
  while (reader.stream_cursor(stream_at_b).value_or(0) < target) {
    auto event = must(reader.next_event(), "stream replay");
    if (const auto* data = event.get<orv::ipc::BrainEvent::StreamData>()) stream_held += data->data.size();
  }

  stop_server(child);

  result("mem_idle_rss_bytes", idle);
  result("mem_full_rss_bytes", full);
  result("mem_session_ring_bytes", static_cast<double>(session_held));
  result("mem_stream_ring_bytes", static_cast<double>(stream_held));
  return 0;
}
