// Session output throughput: one program writing a known amount under a terminal, read either
// by a plain loop on a bare pty (the limit) or through the broker as decoded "output" events by
// the controller brain, alone or with viewers attached.
//
//   session_bench bare <bytes>
//   session_bench broker <bytes> <viewers>
//   session_bench writer <bytes> <hold 0|1>      (the program under the terminal)

#include <atomic>
#include <mutex>

#include "base/base64.hpp"
#include "bench_common.hpp"
#include "term/pty.hpp"

using namespace orv;
using namespace orv::bench;

namespace {

double run_bare(std::uint64_t total) {
  auto pty = term::spawn_pty(self_exe(), {"writer", std::to_string(total), "0"}, term::pty_size(24, 80),
                             std::nullopt, {});
  if (!pty.ok()) die("spawn_pty: " + pty.error().text());
  auto reader = (*pty)->take_reader();
  if (!reader.ok()) die("take reader");
  // The writer switches its terminal to raw mode before it reads the go byte; give it the
  // moment it needs so the byte is not echoed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::uint8_t> buf(65536);
  auto start = Clock::now();
  const std::uint8_t go = 'g';
  if (!(*pty)->write(base::ByteView(&go, 1)).ok()) die("write go byte");
  std::uint64_t got = 0;
  while (got < total) {
    auto n = reader->read(buf);
    if (!n.ok() || *n == 0) break;
    got += *n;
  }
  double secs = seconds_since(start);
  (void)(*pty)->wait();
  if (got != total) die("bare pty delivered " + std::to_string(got) + " of " + std::to_string(total));
  return static_cast<double>(got) / secs;
}

// Reads output events until `total` bytes have arrived; the byte count on return.
std::uint64_t read_output(daemon::BrainClient& brain, std::uint64_t total, const char* who) {
  std::uint64_t got = 0;
  while (got < total) {
    auto event = brain.next_event();
    if (!event.ok()) die(std::string(who) + " read: " + event.error().message);
    if (const auto* out = event->get<daemon::BrainEvent::Output>()) {
      got += out->data.size();
    } else if (const auto* error = event->get<daemon::BrainEvent::Error>()) {
      die(std::string(who) + " error event: " + error->message);
    } else if (event->is<daemon::ViewerEvictedEvent>()) {
      die(std::string(who) + " evicted");
    }
    // "exit" may overtake the last output events (it does not pass through the subscriber
    // queues), so only the byte count ends the read.
  }
  return got;
}

double run_broker(std::uint64_t total, int viewers) {
  TempHome home;
  auto name = socket_name("session");
  auto broker = start_broker(name, home.path(), false);
  auto controller = connect_brain(name);
  must(controller.send_request("spawn", base::Json{{"program", self_exe()},
                                                   {"args", base::Json::array({"writer", std::to_string(total), "0"})},
                                                   {"rows", 24},
                                                   {"cols", 80}}),
       "spawn");
  std::uint64_t session_id = 0;
  for (;;) {
    auto event = must(controller.next_event(), "spawned");
    if (const auto* spawned = event.get<daemon::Spawned>()) {
      session_id = spawned->session_id;
      break;
    }
    if (const auto* error = event.get<daemon::BrainEvent::Error>()) die("spawn: " + error->message);
  }

  std::vector<daemon::BrainClient> watchers;
  for (int i = 0; i < viewers; ++i) {
    watchers.push_back(connect_brain(name));
    must(watchers.back().send_request(
             "subscribe", base::Json{{"session_id", session_id}, {"from_seq", 0}, {"intent", "viewer"}}),
         "subscribe viewer");
    for (;;) {
      auto event = must(watchers.back().next_event(), "subscribed");
      if (const auto* reply = event.get<daemon::SubscribedReply>()) {
        if (reply->outcome.kind != daemon::SubscribeOutcome::Kind::viewer) die("viewer refused");
        break;
      }
      if (const auto* error = event.get<daemon::BrainEvent::Error>()) die("subscribe: " + error->message);
    }
  }
  std::atomic<int> short_viewers{0};
  std::vector<std::thread> viewer_threads;
  for (auto& watcher : watchers)
    viewer_threads.emplace_back([&watcher, total, &short_viewers] {
      if (read_output(watcher, total, "viewer") != total) short_viewers.fetch_add(1);
    });

  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = Clock::now();
  must(controller.send_request("input", base::Json{{"session_id", session_id}, {"data_b64", base::b64_encode(base::ByteView(reinterpret_cast<const std::uint8_t*>("g"), 1))}}),
       "go byte");
  std::uint64_t got = read_output(controller, total, "controller");
  double secs = seconds_since(start);
  for (auto& t : viewer_threads) t.join();
  if (got != total) die("controller got " + std::to_string(got) + " of " + std::to_string(total));
  if (short_viewers.load() > 0) die(std::to_string(short_viewers.load()) + " viewers got less than everything");
  return static_cast<double>(got) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: session_bench bare|broker|writer <bytes> [viewers|hold]\n");
    return 1;
  }
  std::string mode = argv[1];
  std::uint64_t total = std::strtoull(argv[2], nullptr, 10);
  if (mode == "writer") return run_writer(total, argc > 3 && std::string(argv[3]) == "1");
  ::setenv("ORV_NTP_SERVER", "off", 1);
  if (mode == "bare") {
    result("session_bare_Bps", run_bare(total));
    return 0;
  }
  if (mode == "broker") {
    int viewers = argc > 3 ? std::atoi(argv[3]) : 0;
    result("session_broker_v" + std::to_string(viewers) + "_Bps", run_broker(total, viewers));
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 1;
}
