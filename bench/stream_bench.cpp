// Network stream end to end: brain A -> broker A -> QUIC over loopback -> broker B -> brain B
// subscribed to the stream, in chunks of 64 KiB, first without op ids, then with one per chunk
// (each send journaled and answered), and the forced-write rate of the file system the
// journals are on, measured in the same run.
//
//   stream_bench [MiB without op ids=256] [MiB with op ids=16]

#include <atomic>

#include "bench_common.hpp"

using namespace orv;
using namespace orv::bench;

namespace {

constexpr std::size_t CHUNK_BYTES = 64 * 1024;

struct Pair {
  TempHome home;
  std::string name_a = socket_name("stream-a");
  std::string name_b = socket_name("stream-b");
  broker::ServedBroker broker_a;
  broker::ServedBroker broker_b;

  Pair() {
    broker_a = start_broker(name_a, home.path() / "a", true);
    broker_b = start_broker(name_b, home.path() / "b", true);
  }
};

// The id of a stream at B that is not in `known`, waiting for it to appear.
std::uint64_t wait_new_stream(ipc::BrainClient& brain, const std::vector<std::uint64_t>& known) {
  for (int attempt = 0; attempt < 2000; ++attempt) {
    for (const auto& row : must(brain.net_streams(), "net-streams"))
      if (std::find(known.begin(), known.end(), row.stream_id) == known.end()) return row.stream_id;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  die("stream never appeared at broker B");
}

// Reads stream data at B until `total` bytes of the stream have arrived.
void read_stream(ipc::BrainClient& brain, std::uint64_t stream_id, std::uint64_t total) {
  std::uint64_t got = 0;
  while (got < total) {
    auto event = must(brain.next_event(), "read stream");
    if (const auto* data = event.get<orv::ipc::BrainEvent::StreamData>()) {
      if (data->stream_id == stream_id) got += data->data.size();
    } else if (const auto* error = event.get<base::Error>()) {
      die("broker B error: " + error->message);
    } else if (event.is<orv::ipc::NetStreamEof>()) {
      die("stream ended early");
    }
  }
}

struct Run {
  double bytes_per_sec = 0;
};

Run run_stream(Pair& pair, orv::ipc::BrainClient& a, orv::ipc::BrainClient& b, std::uint64_t conn_id,
               std::vector<std::uint64_t>& known, std::uint64_t total,
               std::optional<std::uint64_t> first_op) {
  auto opened = must(a.net_stream_open(conn_id, std::nullopt), "net-stream-open");
  base::Bytes chunk(CHUNK_BYTES);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7);
  // One chunk first, so the stream exists at B and B's brain can subscribe before the clock.
  must(a.net_stream_send(opened.stream_id, chunk, std::nullopt, false), "first send");
  std::uint64_t at_b = wait_new_stream(b, known);
  known.push_back(at_b);
  must(b.net_stream_subscribe(at_b, 0), "subscribe");
  read_stream(b, at_b, CHUNK_BYTES);

  std::uint64_t chunks = total / CHUNK_BYTES;
  auto start = Clock::now();
  std::thread receiver([&] { read_stream(b, at_b, chunks * CHUNK_BYTES); });
  std::optional<std::uint64_t> op = first_op;
  for (std::uint64_t i = 0; i < chunks; ++i) {
    auto sent = must(a.net_stream_send(opened.stream_id, chunk, op, false), "net-stream-send");
    if (op) {
      if (!sent || !sent->applied_now) die("send with op id not applied now");
      ++*op;
    }
  }
  receiver.join();
  double secs = seconds_since(start);
  (void)pair;
  return {static_cast<double>(chunks * CHUNK_BYTES) / secs};
}

// The same chunks through the two network hosts alone, NetHost::send to a stream nobody
// subscribes to, each send done once the stream took it, as a send without op id is: the share
// of the end-to-end time that belongs to the hosts and their runtimes rather than the IPC and
// the brokers. The last send waits for the peer's acknowledgement, so the clock stops only
// once every byte has arrived.
double run_hosts_only(Pair& pair, std::uint64_t total) {
  nethost::NetHost* a = pair.broker_a->net();
  nethost::NetHost* b = pair.broker_b->net();
  auto addr = must(net::peer_address_from_json(b->addr()), "address of B");
  auto dialed = must(a->dial(addr), "dial");
  auto stream = must(a->open_stream(dialed.conn_id), "open");
  base::Bytes chunk(CHUNK_BYTES, 0x33);
  must(a->send(stream, chunk, false), "first send");
  std::uint64_t chunks = total / CHUNK_BYTES;
  auto start = Clock::now();
  for (std::uint64_t i = 0; i + 1 < chunks; ++i)
    must(a->send(stream, chunk, false, orv::nethost::SendUntil::Accepted), "send");
  must(a->send(stream, chunk, false, orv::nethost::SendUntil::Acknowledged), "last send");
  return static_cast<double>(chunks * CHUNK_BYTES) / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t plain_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  std::uint64_t op_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 16;
  Pair pair;
  auto a = connect_brain(pair.name_a);
  auto b = connect_brain(pair.name_b);
  auto status_b = must(b.net_status(), "net-status at B");
  auto dialed = must(a.net_dial(status_b.addr, std::nullopt), "net-dial");
  std::vector<std::uint64_t> known;
  auto plain = run_stream(pair, a, b, dialed.conn_id, known, plain_mib << 20, std::nullopt);
  auto journaled = run_stream(pair, a, b, dialed.conn_id, known, op_mib << 20, 1000);
  double hosts = run_hosts_only(pair, plain_mib << 20);
  double syncs = fdatasync_rate(pair.home.path(), std::chrono::milliseconds(1500));
  result("stream_plain_Bps", plain.bytes_per_sec);
  result("stream_hosts_Bps", hosts);
  result("stream_op_Bps", journaled.bytes_per_sec);
  result("stream_fdatasync_per_s", syncs);
  // A journaled send forces two lines (PENDING, then DONE) before its answer.
  result("stream_journal_limit_Bps", syncs * CHUNK_BYTES / 2);
  std::fprintf(stderr, "journal file system: %s\n", file_system_of(pair.home.path()).c_str());
  return 0;
}
