// IPC round trip: "sessions" through BrainClient against an in-process broker, beside a plain
// echo of one frame of the reply's size over the same kind of local socket (abstract Unix
// stream socket, one thread per side).
//
//   ipc_bench [round trips=5000]

#include "bench_common.hpp"
#include "daemon/codec.hpp"
#include "daemon/msg.hpp"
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

// One "sessions" request and its reply, as a brain does it.
void sessions_round_trip(daemon::BrainClient& brain) {
  must(brain.send_request("sessions", nullptr), "send sessions");
  for (;;) {
    auto event = must(brain.next_event(), "sessions reply");
    if (event.is<daemon::BrainEvent::Sessions>()) return;
    if (const auto* error = event.get<daemon::BrainEvent::Error>()) die("sessions: " + error->message);
  }
}

Percentiles run_sessions(int trips, std::size_t& reply_frame_size) {
  TempHome home;
  auto name = socket_name("ipc");
  auto broker = start_broker(name, home.path(), false);
  auto brain = connect_brain(name);
  // The size of the reply frame, so the echo moves as many bytes.
  must(brain.send_request("sessions", nullptr), "send sessions");
  auto envelope = must(brain.read_envelope(std::nullopt), "sessions reply");
  reply_frame_size = must(daemon::encode_envelope(envelope), "encode").size() + 4;
  for (int i = 0; i < trips / 10; ++i) sessions_round_trip(brain);
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(trips));
  for (int i = 0; i < trips; ++i) {
    auto start = Clock::now();
    sessions_round_trip(brain);
    samples.push_back(micros_since(start));
  }
  return percentiles(std::move(samples));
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
  std::size_t len = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) | (std::size_t{head[2]} << 8) | head[3];
  buf.resize(len + 4);
  std::copy(head, head + 4, buf.begin());
  return read_exact(s, buf.data() + 4, len);
}

Percentiles run_echo(int trips, std::size_t frame_size) {
  auto name = socket_name("echo");
  auto listener = must(platform::LocalListener::bind(name), "bind echo");
  std::thread server([&listener] {
    auto conn = listener.accept();
    if (!conn.ok()) return;
    std::vector<std::uint8_t> buf;
    while (read_frame_raw(*conn, buf)) write_all(*conn, buf.data(), buf.size());
  });
  auto client = must(platform::local_connect(name), "connect echo");
  std::vector<std::uint8_t> frame(frame_size, 'x');
  std::size_t body = frame_size - 4;
  frame[0] = static_cast<std::uint8_t>(body >> 24);
  frame[1] = static_cast<std::uint8_t>(body >> 16);
  frame[2] = static_cast<std::uint8_t>(body >> 8);
  frame[3] = static_cast<std::uint8_t>(body);
  std::vector<std::uint8_t> back;
  auto trip = [&] {
    write_all(client, frame.data(), frame.size());
    if (!read_frame_raw(client, back)) die("echo ended");
  };
  for (int i = 0; i < trips / 10; ++i) trip();
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(trips));
  for (int i = 0; i < trips; ++i) {
    auto start = Clock::now();
    trip();
    samples.push_back(micros_since(start));
  }
  client.shutdown();
  server.join();
  return percentiles(std::move(samples));
}

}  // namespace

int main(int argc, char** argv) {
  int trips = argc > 1 ? std::atoi(argv[1]) : 5000;
  ::setenv("ORV_NTP_SERVER", "off", 1);
  std::size_t frame_size = 0;
  auto sessions = run_sessions(trips, frame_size);
  auto echo = run_echo(trips, frame_size);
  result("ipc_sessions_p50_us", sessions.p50_us);
  result("ipc_sessions_p99_us", sessions.p99_us);
  result("ipc_echo_p50_us", echo.p50_us);
  result("ipc_echo_p99_us", echo.p99_us);
  result("ipc_frame_bytes", static_cast<double>(frame_size));
  return 0;
}
