#pragma once
// What every benchmark program shares: a private data root, in-process brokers (with or
// without a loopback network host), brains that connect with retries, the child program that
// writes a known amount of output under a terminal, and the result lines bench/run collects.
//
// Results go to stdout as "RESULT <name> <value>" lines, one figure each; everything else a
// benchmark says goes to stderr.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "broker/broker.hpp"
#include "broker/served_broker.hpp"
#include "ipc/brain.hpp"
#include "nethost/nethost.hpp"
#include "proto/identity.hpp"

namespace orv::bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench failed: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

template <class T>
T must(base::Result<T> value, const std::string& what) {
  if (!value.ok()) die(what + ": " + value.error().message);
  return std::move(value).value();
}

inline void must(const base::Status& status, const std::string& what) {
  if (!status.ok()) die(what + ": " + status.error().message);
}

inline void result(const std::string& name, double value) {
  std::printf("RESULT %s %.6g\n", name.c_str(), value);
  std::fflush(stdout);
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A fresh directory under the temporary directory, removed when the value goes. The data root
// and every journal of a benchmark live in it, so they share one file system.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orv-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
    path_ = pattern;
    ::setenv("ORV_HOME", path_.c_str(), 1);
    ::setenv("ORV_NTP_SERVER", "off", 1);
  }
  ~TempHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string socket_name(const std::string& what) {
  static int counter = 0;
  return "orv-bench-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

inline nethost::NetHostConfig loopback_net_config() {
  nethost::NetHostConfig config;
  config.relay = net::RelayChoice::disabled();
  config.secret_key = proto::generate_signing_key();
  config.membership = nullptr;
  config.bind = net::BindMode::loopback();
  config.no_address_lookup = true;
  return config;
}

// A bound broker, serving until the value goes; `with_net` gives it a loopback network host.
// Declared after the TempHome it uses and before the brains that connect to it, it ends once
// they have gone and before its data root does.
inline broker::ServedBroker start_broker(const std::string& name, const std::filesystem::path& dir,
                                         bool with_net) {
  std::shared_ptr<nethost::NetHost> host;
  if (with_net) host = must(nethost::NetHost::start(loopback_net_config()), "net host start");
  return broker::ServedBroker(
      must(broker::Broker::bind(name, dir / "effects.log", std::move(host)), "bind broker"));
}

inline ipc::BrainClient connect_brain(const std::string& name) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    auto brain = ipc::BrainClient::connect(name, 1);
    if (brain.ok()) {
      // A broker that goes silent fails the run instead of hanging it.
      must(brain->set_read_timeout(std::chrono::seconds(60)), "read timeout");
      return std::move(brain).value();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  die("brain could not connect to " + name);
}

// One "sessions" request and its reply, as a brain does it.
inline void sessions_round_trip(ipc::BrainClient& brain) {
  must(brain.send_request("sessions", nullptr), "send sessions");
  for (;;) {
    auto event = must(brain.next_event(), "sessions reply");
    if (event.is<orv::ipc::BrainEvent::Sessions>()) return;
    if (const auto* error = event.get<base::Error>()) die("sessions: " + error->message);
  }
}

inline std::string self_exe() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) die("readlink /proc/self/exe");
  return path.string();
}

// The program that runs under a terminal: puts its terminal into raw mode (no echo, no output
// processing, so every byte written arrives unchanged), waits for one byte of input so the
// reader can start its clock first, writes `total` bytes of printable text and, when `hold`,
// stays alive until its input ends so its session outlives the output. A non-empty `done_file`
// is created once everything is written, so a benchmark can tell when a program's output ended.
int run_writer(std::uint64_t total, bool hold, const std::string& done_file = {});

// Median of a copy of the values (0 for none).
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Forced writes of one short line each to a file in `dir`, for `duration`; calls per second.
// The journal's own writes look the same, which makes this its limit on this file system.
double fdatasync_rate(const std::filesystem::path& dir, std::chrono::milliseconds duration);

// The file system type of `dir` as /proc/mounts names it (the longest matching mount point).
std::string file_system_of(const std::filesystem::path& dir);

}  // namespace orv::bench
