// IPC round trip: "sessions" through BrainClient against an in-process broker, beside a plain
// echo of one frame of the reply's size over the same kind of local socket (abstract Unix
// stream socket, one thread per side). Every serving thread (the broker's accept loop and the
// connection threads it starts, the echo's server) runs on one CPU and the asking thread on
// another, so both round trips cross the same two CPUs. On a virtual machine a wake-up that
// reaches an idle CPU costs tens of microseconds, many times a round trip between threads that
// share a CPU, and which of the two each pair gets would otherwise be the scheduler's choice.
//
//
// With a number of busy sessions it measures instead "sessions" round trips while that many
// sessions run `yes`, each with a controller brain that reads its output as fast as it can:
// nothing is pinned then, the sessions and their readers spread over the machine.
//
//   ipc_bench [round trips=5000] [busy sessions=0]

#include <sched.h>

#include <atomic>
#include <memory>

#include "bench_common.hpp"
#include "ipc/codec.hpp"
#include "ipc/msg.hpp"
#include "platform/local_socket.hpp"

using namespace orv;
using namespace orv::bench;

namespace {

struct Percentiles {
  double p50_us = 0;
  double p99_us = 0;
};

Percentiles percentiles(std::vector<double> samples_us) {
  std::sort(samples_us.begin(), samples_us.end());
  auto at = [&](double q) {
    std::size_t i = static_cast<std::size_t>(q * static_cast<double>(samples_us.size() - 1) + 0.5);
    return samples_us[i];
  };
  return {at(0.50), at(0.99)};
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void write_all(platform::LocalStream& s, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    std::size_t put = must(s.write_some(base::ByteView(p, n)), "echo write");
    p += put;
    n -= put;
  }
}

bool read_exact(platform::LocalStream& s, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    auto got = s.read_some(std::span<std::uint8_t>(p, n));
    if (!got.ok() || *got == 0) return false;
    p += *got;
    n -= *got;
  }
  return true;
}

// Reads one length-prefixed frame into `buf`; false at the end of the stream.
bool read_frame_raw(platform::LocalStream& s, std::vector<std::uint8_t>& buf) {
  std::uint8_t head[4];
  if (!read_exact(s, head, 4)) return false;
  std::size_t len =
      (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) | (std::size_t{head[2]} << 8) | head[3];
  buf.resize(len + 4);
  std::copy(head, head + 4, buf.begin());
  return read_exact(s, buf.data() + 4, len);
}

void pin_to(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (::sched_setaffinity(0, sizeof one, &one) != 0) std::fprintf(stderr, "could not keep to CPU %d\n", cpu);
}

// The echo's server: one connection, every frame written back as it came.
class EchoServer {
 public:
  explicit EchoServer(const std::string& name)
      : listener_(must(platform::LocalListener::bind(name), "bind echo")) {
    thread_ = std::thread([this] {
      auto conn = listener_.accept();
      if (!conn.ok()) return;
      std::vector<std::uint8_t> buf;
      while (read_frame_raw(*conn, buf)) write_all(*conn, buf.data(), buf.size());
    });
  }
  ~EchoServer() { thread_.join(); }

 private:
  platform::LocalListener listener_;
  std::thread thread_;
};

// A session running `yes` and the brain that controls it, reading every event on a thread of
// its own until told to stop.
class BusySession {
 public:
  explicit BusySession(const std::string& name) : brain_(connect_brain(name)) {
    must(brain_.send_request(
             "spawn",
             base::Json{{"program", "yes"}, {"args", base::Json::array()}, {"rows", 24}, {"cols", 80}}),
         "spawn yes");
    for (;;) {
      auto event = must(brain_.next_event(), "spawned");
      if (const auto* spawned = event.get<ipc::Spawned>()) {
        session_id_ = spawned->session_id;
        break;
      }
      if (const auto* error = event.get<base::Error>()) die("spawn: " + error->message);
    }
    reader_ = std::thread([this] {
      while (!stop_.load()) {
        auto event = brain_.read_envelope(std::nullopt);
        if (!event.ok()) die("busy session's reader: " + event.error().message);
        if (event->kind == "output") outputs_.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  ~BusySession() {
    stop_ = true;
    // The kill's "exit" event wakes the reader, which then sees the stop.
    (void)brain_.send_request("kill", base::Json{{"session_id", session_id_}});
    reader_.join();
  }
  std::uint64_t outputs() const { return outputs_.load(); }

 private:
  orv::ipc::BrainClient brain_;
  std::uint64_t session_id_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> outputs_{0};
  std::thread reader_;
};

int run_busy(int trips, int busy) {
  TempHome home;
  auto name = socket_name("ipc-busy");
  auto broker = start_broker(name, home.path(), false);
  std::vector<std::unique_ptr<BusySession>> sessions;
  for (int i = 0; i < busy; ++i) sessions.push_back(std::make_unique<BusySession>(name));
  auto brain = connect_brain(name);
  // Let the sessions reach their pace first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < trips / 10; ++i) sessions_round_trip(brain);
  std::uint64_t before = 0;
  for (const auto& s : sessions) before += s->outputs();
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(trips));
  const auto began = Clock::now();
  for (int i = 0; i < trips; ++i) {
    auto start = Clock::now();
    sessions_round_trip(brain);
    samples.push_back(micros_since(start));
  }
  const double took = seconds_since(began);
  std::uint64_t after = 0;
  for (const auto& s : sessions) after += s->outputs();
  auto p = percentiles(std::move(samples));
  result("ipc_busy_sessions_p50_us", p.p50_us);
  result("ipc_busy_sessions_p99_us", p.p99_us);
  result("ipc_busy_outputs_per_s", static_cast<double>(after - before) / took);
  std::fprintf(stderr, "%d busy sessions: %.0f output events/s while measuring\n", busy,
               static_cast<double>(after - before) / took);
  sessions.clear();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int trips = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int busy = argc > 2 ? std::atoi(argv[2]) : 0;
  ::setenv("ORV_NTP_SERVER", "off", 1);
  if (busy > 0) return run_busy(trips, busy);
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  const int asking = ::sched_getcpu() < 0 ? 0 : ::sched_getcpu();
  const int serving = cpus > 1 ? (asking + 1) % cpus : asking;
  // Threads started from here on inherit the serving CPU; this one moves over once they exist.
  pin_to(serving);
  TempHome home;
  auto name = socket_name("ipc");
  auto broker = start_broker(name, home.path(), false);
  auto brain = connect_brain(name);
  // The size of the reply frame, so the echo moves as many bytes.
  must(brain.send_request("sessions", nullptr), "send sessions");
  auto envelope = must(brain.read_envelope(std::nullopt), "sessions reply");
  const std::size_t frame_size = must(encode_envelope(envelope), "encode").size() + 4;

  auto echo_name = socket_name("echo");
  EchoServer server(echo_name);
  auto client = must(platform::local_connect(echo_name), "connect echo");
  pin_to(asking);
  std::vector<std::uint8_t> frame(frame_size, 'x');
  const std::size_t body = frame_size - 4;
  frame[0] = static_cast<std::uint8_t>(body >> 24);
  frame[1] = static_cast<std::uint8_t>(body >> 16);
  frame[2] = static_cast<std::uint8_t>(body >> 8);
  frame[3] = static_cast<std::uint8_t>(body);
  std::vector<std::uint8_t> back;
  auto echo_trip = [&] {
    write_all(client, frame.data(), frame.size());
    if (!read_frame_raw(client, back)) die("echo ended");
  };

  for (int i = 0; i < trips / 10; ++i) {
    sessions_round_trip(brain);
    echo_trip();
  }
  // Short blocks of each in turn, so both see the same state of a shared machine.
  constexpr int BLOCK = 250;
  std::vector<double> sessions, echoes;
  sessions.reserve(static_cast<std::size_t>(trips));
  echoes.reserve(static_cast<std::size_t>(trips));
  for (int done = 0; done < trips; done += BLOCK) {
    for (int i = 0; i < BLOCK; ++i) {
      auto start = Clock::now();
      sessions_round_trip(brain);
      sessions.push_back(micros_since(start));
    }
    for (int i = 0; i < BLOCK; ++i) {
      auto start = Clock::now();
      echo_trip();
      echoes.push_back(micros_since(start));
    }
  }
  client.shutdown();
  auto s = percentiles(std::move(sessions));
  auto e = percentiles(std::move(echoes));
  result("ipc_sessions_p50_us", s.p50_us);
  result("ipc_sessions_p99_us", s.p99_us);
  result("ipc_echo_p50_us", e.p50_us);
  result("ipc_echo_p99_us", e.p99_us);
  result("ipc_frame_bytes", static_cast<double>(frame_size));
  return 0;
}
