// The local-network lookup between two machines: two network namespaces that the test makes
// (and removes), joined by a veth pair with documentation-range addresses, nothing linked to
// this machine's own namespace. One namespace serves an endpoint bound to all interfaces, the
// other dials it by id alone, with its own machine-local lookup directory so that only the
// network can answer. Needs root; skipped with one line otherwise.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "quic/endpoint_core.hpp"
#include "quic/mdns_wire.hpp"
#include "quic_fixture.hpp"
#include "support/eventually.hpp"

extern char** environ;

namespace orv::quic {
namespace {

using namespace testing;

constexpr const char* ROLE_ENV = "ORV_QUIC_NETNS_ROLE";
constexpr const char* KEY_ENV = "ORV_QUIC_NETNS_KEY";

EndpointConfig lan_config(const SecretKey& key, bool lookup) {
  auto cfg = loopback_config();
  cfg.secret_key = key;
  cfg.bind = BindAddrs::wildcard(0);
  cfg.no_address_lookup = !lookup;
  return cfg;
}

// Inside a namespace: "serve" binds with the given key and answers one ping; "dial" checks its
// own record and that a loopback endpoint has no lookup, then dials that key by id alone, first
// without the lookup (which must fail) and then with it, after a forged record for the key.
int netns_child(const std::string& role, const char* key_hex) {
  auto id = id_from_hex(key_hex);
  if (!id) return 10;
  SecretKey key{};
  std::copy(id->begin(), id->end(), key.begin());
  TestRuntime rt;
  if (role == "serve") {
    auto ep = bind_or_die(rt, lan_config(key, true));
    std::printf("ready\n");
    std::fflush(stdout);
    return rt.run(answer_one_ping(ep), std::chrono::seconds(60));
  }
  // A loopback endpoint with the lookup asked for still keeps off the network.
  auto lo_cfg = lan_config(fresh_key(), true);
  lo_cfg.bind = BindAddrs::loopback();
  auto lo = bind_or_die(rt, lo_cfg);
  auto own = bind_or_die(rt, lan_config(fresh_key(), true));
  for (const auto& a : own.addr().ip_addrs())
    if (a.address().is_loopback()) {
      std::printf("own record lists loopback %s\n", ip_addr_text(a).c_str());
      return 11;
    }
  auto has_lookup = [&](const Endpoint& ep) {
    auto core = detail::core_of(ep);
    return rt.run([core]() -> asio::awaitable<bool> {
      co_await asio::post(asio::bind_executor(core->strand, asio::use_awaitable));
      co_return core->mdns_sockets != nullptr;
    }());
  };
  if (has_lookup(lo) || !has_lookup(own)) {
    std::printf("lookup sockets: loopback %d, all interfaces %d\n", has_lookup(lo), has_lookup(own));
    return 15;
  }
  auto silent = bind_or_die(rt, lan_config(fresh_key(), false));
  const auto target = endpoint_id_of(key);
  auto refused = rt.run(ping_by_id(silent, target));
  if (refused.ok() || refused.error().message.find("no address known") == std::string::npos) {
    std::printf("without the lookup: %s\n", refused.ok() ? "connected" : refused.error().message.c_str());
    return 12;
  }
  // A forged record heard first, naming a live endpoint of another key: its attempt fails the
  // key check and the real record's address still wins the race.
  auto forged = detail::mdns::encode_response(detail::mdns::Record{target, 120, silent.addr().ip_addrs()});
  rt.run([core = detail::core_of(own), forged]() -> asio::awaitable<bool> {
    co_await asio::post(asio::bind_executor(core->strand, asio::use_awaitable));
    core->mdns->on_packet(forged);
    co_return true;
  }());
  const auto began = std::chrono::steady_clock::now();
  auto got = rt.run(ping_by_id(own, target), std::chrono::seconds(60));
  // For the record (not a check): what a dial by id and one exchange take on this network.
  std::fprintf(stderr, "dial by id and ping: %lld ms\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - began)
                                          .count()));
  if (!got.ok()) {
    std::printf("dial by id: %s\n", got.error().message.c_str());
    return 13;
  }
  // Nobody answers for an id no endpoint has: the dial ends once the lookup gives up, inside
  // its bound, with the text of a dial that knows no address.
  auto nobody = rt.run(ping_by_id(own, endpoint_id_of(fresh_key())), std::chrono::seconds(60));
  if (nobody.ok() || nobody.error().message.find("no address known") == std::string::npos) {
    std::printf("unknown id: %s\n", nobody.ok() ? "connected" : nobody.error().message.c_str());
    return 16;
  }
  std::printf("%s\n", got->c_str());
  return *got == "pong" ? 0 : 14;
}

[[maybe_unused]] const int netns_hook = [] {
  const char* role = std::getenv(ROLE_ENV);
  const char* key = std::getenv(KEY_ENV);
  if (role && key) {
    const int code = netns_child(role, key);
    std::fflush(stdout);
    std::_Exit(code);
  }
  return 0;
}();

int run_command(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two namespaces "<prefix>a" and "<prefix>b", a veth pair between them, 192.0.2.1 and
// 2001:db8::1 in one, .2 and ::2 in the other; removed (with whatever runs in them) at the end.
class TwoHosts {
 public:
  TwoHosts() : prefix_("orvq" + std::to_string(::getpid()) + "n" + std::to_string(counter_++)) {}
  ~TwoHosts() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (const auto& ns : made_) (void)run_command({"ip", "netns", "del", ns});
  }
  std::string ns(char which) const { return prefix_ + which; }

  bool make() {
    for (char which : {'a', 'b'}) {
      if (run_command({"ip", "netns", "add", ns(which)}) != 0) return false;
      made_.push_back(ns(which));
    }
    if (run_command({"ip", "-n", ns('a'), "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns",
                     ns('b')}) != 0)
      return false;
    const std::vector<std::pair<char, std::string>> sides = {{'a', "1"}, {'b', "2"}};
    for (const auto& [which, host] : sides) {
      const std::string n = ns(which);
      const std::string dev = which == 'a' ? "va" : "vb";
      const std::vector<std::vector<std::string>> steps = {
          {"ip", "-n", n, "link", "set", "lo", "up"},
          {"ip", "-n", n, "addr", "add", "192.0.2." + host + "/24", "dev", dev},
          {"ip", "-n", n, "-6", "addr", "add", "2001:db8::" + host + "/64", "dev", dev, "nodad"},
          {"ip", "-n", n, "link", "set", dev, "up"},
          {"ip", "-n", n, "route", "add", "224.0.0.0/4", "dev", dev},
      };
      for (const auto& step : steps)
        if (run_command(step) != 0) return false;
    }
    return true;
  }

  // Starts this test program in namespace `which` with the role; its stdout is returned
  // through `out`.
  pid_t spawn(char which, const std::string& role, const std::string& key_hex, const std::string& lookup_dir,
              int& out) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      // The children are the machines of this test network: their lookup is on.
      if (entry.starts_with("ORV_QUIC_MDNS=") || entry.starts_with("ORV_QUIC_LOOKUP_DIR=")) continue;
      env_text.emplace_back(entry);
    }
    env_text.push_back(std::string(ROLE_ENV) + "=" + role);
    env_text.push_back(std::string(KEY_ENV) + "=" + key_hex);
    env_text.push_back("ORV_QUIC_LOOKUP_DIR=" + lookup_dir);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {"ip", "netns", "exec", ns(which), "timeout", "60", self};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return -1;
    }
    pids_.push_back(pid);
    out = fds[0];
    return pid;
  }

  // The exit status of a child started by spawn(), once it has ended.
  std::optional<int> wait(pid_t pid) {
    int status = 0;
    if (!testsupport::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }))
      return std::nullopt;
    std::erase(pids_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  static inline std::atomic<int> counter_{0};
  std::string prefix_;
  std::vector<std::string> made_;
  std::vector<pid_t> pids_;
};

std::string read_all(int fd) {
  std::string text;
  char buf[256];
  pollfd pfd{fd, POLLIN, 0};
  while (::poll(&pfd, 1, 60000) == 1) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string read_line(int fd) {
  std::string line;
  char ch;
  pollfd pfd{fd, POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 60000) == 1 && ::read(fd, &ch, 1) == 1)
    line.push_back(ch);
  return line;
}

struct TempDir {
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orv-quic-ns-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

TEST(QuicMdnsNetns, DialByIdAloneAcrossTheLocalNetwork) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  if (run_command({"ip", "-V"}) != 0) GTEST_SKIP() << "needs the ip program (Debian's iproute2)";
  TwoHosts hosts;
  ASSERT_TRUE(hosts.make()) << "could not build the test network";
  TempDir dir_a, dir_b;
  const std::string key_hex = base::hex_encode(fresh_key());
  int serve_out = -1, dial_out = -1;
  pid_t server = hosts.spawn('a', "serve", key_hex, dir_a.path, serve_out);
  ASSERT_GT(server, 0);
  ASSERT_EQ(read_line(serve_out), "ready\n");
  pid_t dialer = hosts.spawn('b', "dial", key_hex, dir_b.path, dial_out);
  ASSERT_GT(dialer, 0);
  const std::string said = read_all(dial_out);
  auto dial_status = hosts.wait(dialer);
  ASSERT_TRUE(dial_status) << "the dialing host did not end";
  EXPECT_EQ(*dial_status, 0) << said;
  EXPECT_EQ(said, "pong\n");
  auto serve_status = hosts.wait(server);
  ::close(serve_out);
  ASSERT_TRUE(serve_status);
  EXPECT_EQ(*serve_status, 0);
}

}  // namespace
}  // namespace orv::quic
