// Outsiders: the resident set of a network host with a membership source while 60 peers with
// fresh keys and no seed connect on "orv-core/net/0", each sending a proof frame's header and
// then nothing on its proof stream, and trying to write 8 MiB on each of 4 more streams. The host
// under test runs as a child process; the outsiders run here, on loopback, and hold their
// connections and streams. Its peak over 8 s (the host drops them at its 10 s proof bound),
// beside its resident set before they came. A member (a host of this process with the seed)
// dials it 5 times and sends 16 MiB on a stream before the outsiders come and again while they
// hold their connections: the median dial and the stream's rate.
//
//   outsider_bench          (the measurement)
//   outsider_bench serve    (the host under test: writes its address to $ORV_HOME/host-addr.json)

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <fstream>
#include <sstream>

#include "bench_common.hpp"
#include "net/endpoint.hpp"

extern char** environ;

using namespace orv;
using namespace orv::bench;

namespace {

constexpr int OUTSIDERS = 60;
constexpr int STREAMS = 4;
constexpr std::size_t STREAM_BYTES = 8 << 20;
constexpr auto WATCH = std::chrono::seconds(8);
constexpr int DIALS = 5;
constexpr std::size_t MEMBER_BYTES = 16 << 20;
constexpr std::size_t MEMBER_CHUNK = 64 << 10;
const char* const SEED = "a seed no outsider has";

std::shared_ptr<net::mesh::MembershipSource> membership() {
  const std::vector<net::mesh::SubnetKey> keys{{"home", base::to_bytes(SEED), 1, std::nullopt}};
  return std::make_shared<net::mesh::MembershipSource>([keys] { return keys; });
}

nethost::NetHostConfig host_config() {
  nethost::NetHostConfig c;
  c.relay = net::RelayChoice::disabled();
  c.secret_key = proto::generate_signing_key();
  c.bind = net::BindMode::loopback();
  c.no_address_lookup = true;
  c.membership = membership();
  return c;
}

std::filesystem::path addr_file() {
  const char* root = std::getenv("ORV_HOME");
  if (root == nullptr) die("ORV_HOME unset");
  return std::filesystem::path(root) / "host-addr.json";
}

int serve() {
  auto host = must(nethost::NetHost::start(host_config()), "host start");
  const auto path = addr_file();
  {
    std::ofstream out(path.string() + ".part");
    out << host->addr().dump();
  }
  std::filesystem::rename(path.string() + ".part", path);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

double rss_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
  die("no VmRSS for " + std::to_string(pid));
}

pid_t spawn_host(const std::string& exe) {
  std::vector<std::string> args{exe, "serve"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) die("posix_spawn");
  return child;
}

net::PeerAddress wait_for_addr() {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(addr_file())) {
    if (Clock::now() > deadline) die("the host under test wrote no address");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(addr_file());
  std::stringstream text;
  text << in.rdbuf();
  return must(net::peer_address_from_json_text(text.str()), "host address");
}

// Connects, starts a proof frame and sends nothing more of it, then writes on more streams
// without waiting for acknowledgements; holds everything until the connection closes.
asio::awaitable<void> outsider(quic::Endpoint ep, net::PeerAddress host,
                               std::shared_ptr<std::atomic<int>> started) {
  auto conn = co_await net::connect_endpoint(ep, std::move(host), std::string(net::NET_ALPN));
  if (!conn.ok()) co_return;
  auto proof = co_await conn->open_bi();
  if (!proof.ok()) co_return;
  const base::Bytes header{0x00, 0x01, 0x00, 0x00};
  if (!(co_await proof->send.write_all(header)).ok()) co_return;
  started->fetch_add(1);
  std::vector<quic::BiStream> streams;
  for (int i = 0; i < STREAMS; ++i) {
    auto bi = co_await conn->open_bi();
    if (!bi.ok()) break;
    streams.push_back(std::move(*bi));
    if (!(co_await streams.back().send.write_queued(base::Bytes(STREAM_BYTES, 0x5a))).ok()) break;
  }
  (void)co_await conn->closed();
}

struct MemberFigures {
  double dial_s = 0;
  double stream_Bps = 0;
};

// The median of DIALS dials, then MEMBER_BYTES sent in acknowledged chunks on one stream.
MemberFigures member_round(nethost::NetHost& member, const net::PeerAddress& host) {
  std::vector<double> dials;
  std::uint64_t conn_id = 0;
  for (int i = 0; i < DIALS; ++i) {
    const auto start = Clock::now();
    conn_id = must(member.dial(host), "member dial").conn_id;
    dials.push_back(seconds_since(start));
  }
  std::sort(dials.begin(), dials.end());
  const auto stream = must(member.open_stream(conn_id), "member stream");
  const base::Bytes chunk(MEMBER_CHUNK, 0x33);
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent < MEMBER_BYTES; sent += chunk.size())
    must(member.send(stream, chunk, false), "member send");
  return MemberFigures{dials[dials.size() / 2], static_cast<double>(MEMBER_BYTES) / seconds_since(start)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "serve") return serve();

  TempHome home;
  pid_t child = spawn_host(self_exe());
  const net::PeerAddress host = wait_for_addr();
  auto member = must(nethost::NetHost::start(host_config()), "member start");
  const MemberFigures alone = member_round(*member, host);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double idle = rss_bytes(child);

  auto rt = must(base::Runtime::start("outsiders", 2), "runtime");
  std::vector<quic::Endpoint> endpoints;
  for (int i = 0; i < OUTSIDERS; ++i)
    endpoints.push_back(must(rt->block_on(net::bind_endpoint(
                                 rt->executor(), proto::generate_signing_key(), net::RelayChoice::disabled(),
                                 true, {std::string(net::NET_ALPN)}, net::BindMode::loopback())),
                             "outsider bind"));
  auto started = std::make_shared<std::atomic<int>>(0);
  const auto start = Clock::now();
  for (auto& ep : endpoints) asio::co_spawn(rt->strand(), outsider(ep, host, started), asio::detached);
  double peak = 0;
  while (Clock::now() - start < WATCH) {
    peak = std::max(peak, rss_bytes(child));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "%d of %d outsiders started their proof\n", started->load(), OUTSIDERS);
  const MemberFigures held = member_round(*member, host);
  for (auto& ep : endpoints) ep.close();
  ::kill(child, SIGTERM);
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  endpoints.clear();
  rt->shutdown();

  member.reset();
  result("outsiders_idle_rss_bytes", idle);
  result("outsiders_rss_bytes", peak);
  result("outsiders_member_dial_alone_us", alone.dial_s * 1e6);
  result("outsiders_member_dial_us", held.dial_s * 1e6);
  result("outsiders_member_stream_alone_Bps", alone.stream_Bps);
  result("outsiders_member_stream_Bps", held.stream_Bps);
  return 0;
}
