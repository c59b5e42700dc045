// The effects journal: run_once of a durable kind with 1 and with 8 concurrent callers, beside
// plain forced writes (one short line, then fdatasync) to a file in the same directory, which
// is what bounds one caller. Every key is new, so every call writes PENDING and DONE.
//
//   journal_bench [google benchmark flags]
//   bench/run: --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>

#include <atomic>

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

int main(int argc, char** argv) {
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
