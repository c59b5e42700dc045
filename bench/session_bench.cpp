// Session output throughput: one program writing a known amount under a terminal, read either
// by a plain loop on a bare pty (the limit), through the broker as decoded "output" events by
// the controller brain, alone or with viewers attached, or through a detached tmux pane as
// decoded "%output" lines of a tmux control client (the same output under tmux).
//
//   session_bench bare <bytes>
//   session_bench broker <bytes> <viewers>      (an evicted viewer subscribes again; counted)
//   session_bench tmux <bytes>
//   session_bench writer <bytes> <hold 0|1>      (the program under the terminal)

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>

#include "base/base64.hpp"
#include "bench_common.hpp"
#include "term/pty.hpp"

extern char** environ;

using namespace orv;
using namespace orv::bench;

namespace {

double run_bare(std::uint64_t total) {
  auto pty = term::spawn_pty(self_exe(), {"writer", std::to_string(total), "0"}, term::pty_size(24, 80),
                             std::nullopt, {});
  if (!pty.ok()) die("spawn_pty: " + pty.error().message);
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

// Reads output events until `total` bytes have arrived; the byte count on return. A viewer that
// is evicted subscribes again from its next seq, as a real viewer would, and counts it in
// `evictions`; the controller has none.
std::uint64_t read_output(ipc::BrainClient& brain, std::uint64_t total, const char* who,
                          std::atomic<int>* evictions = nullptr) {
  std::uint64_t got = 0;
  std::uint64_t next_seq = 0;
  while (got < total) {
    auto event = brain.next_event();
    if (!event.ok()) die(std::string(who) + " read: " + event.error().message);
    if (const auto* out = event->get<orv::ipc::BrainEvent::Output>()) {
      got += out->data.size();
      next_seq = out->seq + 1;
    } else if (const auto* error = event->get<base::Error>()) {
      die(std::string(who) + " error event: " + error->message);
    } else if (const auto* evicted = event->get<orv::ipc::ViewerEvictedEvent>()) {
      if (evictions == nullptr) die(std::string(who) + " evicted");
      evictions->fetch_add(1);
      must(brain.send_request(
               "subscribe",
               base::Json{{"session_id", evicted->session_id}, {"from_seq", next_seq}, {"intent", "viewer"}}),
           "subscribe again");
    } else if (const auto* reply = event->get<orv::ipc::SubscribedReply>()) {
      if (reply->outcome.kind != orv::ipc::SubscribeOutcome::Kind::Viewer) die("viewer refused again");
    }
    // The byte count ends the read; "exit" follows the last output.
  }
  return got;
}

struct BrokerRun {
  double bytes_per_s = 0;
  int evictions = 0;  // of all viewers together
};

BrokerRun run_broker(std::uint64_t total, int viewers) {
  TempHome home;
  auto name = socket_name("session");
  auto broker = start_broker(name, home.path(), false);
  auto controller = connect_brain(name);
  must(controller.send_request("spawn",
                               base::Json{{"program", self_exe()},
                                          {"args", base::Json::array({"writer", std::to_string(total), "0"})},
                                          {"rows", 24},
                                          {"cols", 80}}),
       "spawn");
  std::uint64_t session_id = 0;
  for (;;) {
    auto event = must(controller.next_event(), "spawned");
    if (const auto* spawned = event.get<ipc::Spawned>()) {
      session_id = spawned->session_id;
      break;
    }
    if (const auto* error = event.get<base::Error>()) die("spawn: " + error->message);
  }

  std::vector<orv::ipc::BrainClient> watchers;
  for (int i = 0; i < viewers; ++i) {
    watchers.push_back(connect_brain(name));
    must(watchers.back().send_request(
             "subscribe", base::Json{{"session_id", session_id}, {"from_seq", 0}, {"intent", "viewer"}}),
         "subscribe viewer");
    for (;;) {
      auto event = must(watchers.back().next_event(), "subscribed");
      if (const auto* reply = event.get<orv::ipc::SubscribedReply>()) {
        if (reply->outcome.kind != orv::ipc::SubscribeOutcome::Kind::Viewer) die("viewer refused");
        break;
      }
      if (const auto* error = event.get<base::Error>()) die("subscribe: " + error->message);
    }
  }
  std::atomic<int> short_viewers{0};
  std::atomic<int> evictions{0};
  std::vector<std::thread> viewer_threads;
  for (auto& watcher : watchers)
    viewer_threads.emplace_back([&watcher, total, &short_viewers, &evictions] {
      if (read_output(watcher, total, "viewer", &evictions) != total) short_viewers.fetch_add(1);
    });

  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = Clock::now();
  must(controller.send_request("input",
                               base::Json{{"session_id", session_id},
                                          {"data_b64", base::b64_encode(base::ByteView(
                                                           reinterpret_cast<const std::uint8_t*>("g"), 1))}}),
       "go byte");
  std::uint64_t got = read_output(controller, total, "controller");
  double secs = seconds_since(start);
  for (auto& t : viewer_threads) t.join();
  if (got != total) die("controller got " + std::to_string(got) + " of " + std::to_string(total));
  if (short_viewers.load() > 0)
    die(std::to_string(short_viewers.load()) + " viewers got less than everything");
  return BrokerRun{static_cast<double>(got) / secs, evictions.load()};
}

// A tmux server of its own (its socket under the temporary home) runs the program in a detached
// session of the same size; a control client attached to it is read through a pipe, and each
// "%output" line's text is decoded (tmux writes bytes below 32 and the backslash as \ooo) and
// counted, as the controller brain decodes its "output" events. The clock starts when the go
// byte is sent through the control client. The writer stays alive once it has written everything
// (its pane would close with it, and tmux drops what it had not yet sent to the control client),
// so the count ends at the last byte, on any machine; the run ends the server.
class TmuxRun {
 public:
  explicit TmuxRun(const std::filesystem::path& home) {
    ::setenv("TMUX_TMPDIR", home.c_str(), 1);
    ::unsetenv("TMUX");
  }
  ~TmuxRun() {
    (void)tmux({"kill-server"});
    if (client_ > 0) {
      ::kill(client_, SIGTERM);
      int status = 0;
      ::waitpid(client_, &status, 0);
    }
    if (to_client_ >= 0) ::close(to_client_);
    if (from_client_ >= 0) ::close(from_client_);
  }
  TmuxRun(const TmuxRun&) = delete;
  TmuxRun& operator=(const TmuxRun&) = delete;

  // Runs one tmux command to its end; its exit status.
  int tmux(std::vector<std::string> args) {
    pid_t pid = spawn(std::move(args), nullptr);
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void attach_control_client() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    client_ = spawn({"-C", "attach-session", "-t", "bench"}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_client_ = in[1];
    from_client_ = out[0];
  }

  void command(const std::string& line) {
    std::string text = line + "\n";
    if (::write(to_client_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      die("write to tmux");
  }

  // Reads the control client's lines until `total` bytes of pane output have been decoded, or
  // until the client has been quiet for IDLE_BOUND (output lost on the way).
  std::uint64_t read_output(std::uint64_t total) {
    static constexpr int IDLE_BOUND_MS = 30000;
    std::vector<char> buf(1 << 16);
    std::string line;
    std::uint64_t got = 0;
    while (got < total) {
      pollfd ready{from_client_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, IDLE_BOUND_MS);
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) break;
      ssize_t n = ::read(from_client_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const char* p = buf.data();
      const char* end = p + n;
      while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (nl == nullptr) {
          line.append(p, end);
          break;
        }
        line.append(p, nl);
        got += decoded_output(line);
        line.clear();
        p = nl + 1;
      }
    }
    return got;
  }

 private:
  // The byte count of one "%output %<pane> <text>" line; 0 for any other line.
  static std::uint64_t decoded_output(const std::string& line) {
    static constexpr std::string_view PREFIX = "%output ";
    if (line.compare(0, PREFIX.size(), PREFIX) != 0) return 0;
    std::size_t text = line.find(' ', PREFIX.size());
    if (text == std::string::npos) return 0;
    std::string bytes;
    bytes.reserve(line.size() - text);
    for (std::size_t i = text + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 3 < line.size()) {
        bytes.push_back(
            static_cast<char>((line[i + 1] - '0') * 64 + (line[i + 2] - '0') * 8 + (line[i + 3] - '0')));
        i += 3;
      } else {
        bytes.push_back(line[i]);
      }
    }
    return bytes.size();
  }

  pid_t spawn(std::vector<std::string> args, const posix_spawn_file_actions_t* actions) {
    std::vector<std::string> full{"tmux", "-L", "orv-bench", "-f", "/dev/null"};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "tmux", actions, nullptr, argv.data(), environ) != 0) die("cannot run tmux");
    return pid;
  }

  pid_t client_ = -1;
  int to_client_ = -1;
  int from_client_ = -1;
};

double run_tmux(std::uint64_t total) {
  TempHome home;
  TmuxRun run(home.path());
  const std::string program = self_exe() + " writer " + std::to_string(total) + " 1";
  if (run.tmux({"new-session", "-d", "-s", "bench", "-x", "80", "-y", "24", program}) != 0)
    die("tmux new-session failed");
  run.attach_control_client();
  // As with the broker: the writer has switched its terminal to raw mode before the go byte.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto start = Clock::now();
  run.command("send-keys -t bench g");
  std::uint64_t got = run.read_output(total);
  double secs = seconds_since(start);
  if (got != total) die("tmux pane delivered " + std::to_string(got) + " of " + std::to_string(total));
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
  if (mode == "tmux") {
    result("session_tmux_Bps", run_tmux(total));
    return 0;
  }
  if (mode == "broker") {
    int viewers = argc > 3 ? std::atoi(argv[3]) : 0;
    const BrokerRun run = run_broker(total, viewers);
    result("session_broker_v" + std::to_string(viewers) + "_Bps", run.bytes_per_s);
    if (viewers > 0) result("session_broker_v" + std::to_string(viewers) + "_evictions", run.evictions);
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 1;
}
