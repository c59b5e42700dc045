// The effects journal: run_once of a durable kind with 1 and with 8 concurrent callers, beside
// plain forced writes (one short line, then fdatasync) to a file in the same directory, which
// is what bounds one caller. Every key is new, so every call writes PENDING and DONE.
//
//   journal_bench [google benchmark flags]
//   bench/run: --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//
// And the start of a broker on a long journal: `make` writes a journal of at least the given
// size of network stream opens (two lines each, about 89 bytes an operation, as a broker that
// opens streams for a long time leaves it); `start` binds a broker with a loopback network host
// on it and waits for its answer to a brain's "sessions", then prints the seconds per GiB of
// journal and the process's peak RSS per journal byte (RESULT lines).
//
//   journal_bench make <dir> <bytes>      (writes <dir>/effects.log)
//   journal_bench start <dir>

#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>

#include "bench_common.hpp"
#include "broker/effect.hpp"

using namespace orv;
using namespace orv::bench;

namespace {

std::unique_ptr<TempHome> home;
std::shared_ptr<orv::broker::EffectJournal> journal;
std::atomic<std::uint64_t> next_op{1};

void BM_Fdatasync(benchmark::State& state) {
  auto path = home->path() / "fdatasync.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) die("open " + path.string());
  const std::string line = "PENDING 0 123456 net-send\n";
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) die("write");
    if (::fdatasync(fd) != 0) die("fdatasync");
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

// The operations of all callers over the wall time of the whole run, reported by thread 0
// alone, so the figure does not depend on how the library combines per-thread times.
struct Wall {
  std::atomic<std::uint64_t> ops{0};
  std::atomic<int> finished{0};
  Clock::time_point start;
};
Wall wall;

void BM_RunOnce(benchmark::State& state) {
  if (state.thread_index() == 0) {
    wall.ops.store(0);
    wall.finished.store(0);
  }
  std::uint64_t effects = 0;
  bool first = true;
  for (auto _ : state) {
    if (first) {
      first = false;
      if (state.thread_index() == 0) wall.start = Clock::now();
    }
    std::uint64_t op = next_op.fetch_add(1, std::memory_order_relaxed);
    auto outcome = journal->run_once({orv::broker::NET_EFFECT_SESSION, op}, orv::broker::EffectKind::NetSend,
                                     [&]() -> base::Status {
                                       ++effects;
                                       return base::ok();
                                     });
    if (!outcome.ok() || *outcome != orv::broker::EffectOutcome::AppliedNow) die("run_once");
  }
  benchmark::DoNotOptimize(effects);
  wall.ops.fetch_add(effects);
  wall.finished.fetch_add(1);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    while (wall.finished.load() < state.threads()) std::this_thread::yield();
    state.counters["ops_per_s"] = static_cast<double>(wall.ops.load()) / seconds_since(wall.start);
  }
}

// bench/run repeats these with random interleaving, so the raw forced writes and the journal
// are measured in alternation and a disk whose pace drifts (it is shared) affects both alike.
BENCHMARK(BM_Fdatasync)->UseRealTime();
BENCHMARK(BM_RunOnce)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace

void make_journal(const std::filesystem::path& dir, std::uint64_t bytes) {
  std::filesystem::create_directories(dir);
  const auto path = dir / "effects.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("create " + path.string());
  std::string chunk;
  std::uint64_t written = 0;
  // Op ids as a brain picks them, of eight digits; a few connections, a stream per open.
  for (std::uint64_t op = 10000000; written < bytes; ++op) {
    const std::string n = std::to_string(op);
    const std::string conn = std::to_string(op % 7 + 1);
    chunk += "PENDING 0 " + n + " net-send net-stream-open " + conn + "\nDONE 0 " + n + " net-stream-open " +
             conn + " " + std::to_string(op - 9999999) + "\n";
    if (chunk.size() >= (1u << 20) || written + chunk.size() >= bytes) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) die("write journal");
      written += chunk.size();
      chunk.clear();
    }
  }
  ::close(fd);
}

// This process's peak resident set so far (VmHWM).
double peak_rss_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
  die("no VmHWM");
}

int start_on_journal(const std::filesystem::path& dir) {
  const double size = static_cast<double>(std::filesystem::file_size(dir / "effects.log"));
  TempHome data_root;
  const std::string name = socket_name("journal-start");
  const auto start = Clock::now();
  broker::ServedBroker served = start_broker(name, dir, true);
  ipc::BrainClient brain = connect_brain(name);
  sessions_round_trip(brain);
  const double seconds = seconds_since(start);
  result("journal_start_s_per_gib", seconds / (size / (1024.0 * 1024 * 1024)));
  result("journal_start_rss_per_byte", peak_rss_bytes() / size);
  std::fprintf(stderr, "journal of %.0f bytes: first answer after %.2f s, peak RSS %.0f bytes\n", size,
               seconds, peak_rss_bytes());
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "make") {
    make_journal(argv[2], std::strtoull(argv[3], nullptr, 10));
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "start") return start_on_journal(argv[2]);
  home = std::make_unique<TempHome>();
  journal = must(orv::broker::open_effect_journal(home->path() / "effects.log"), "open journal");
  std::fprintf(stderr, "journal file system: %s (%s)\n", file_system_of(home->path()).c_str(),
               home->path().c_str());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  journal.reset();
  home.reset();
  return 0;
}
