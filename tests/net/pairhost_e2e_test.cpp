// Pairing between separate brokers' hosts: every host runs in a child process of its own (this
// same program, re-run with a role in its environment) so that each sees its own data root.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "broker/pair_join_reply.hpp"
#include "net/pairing/meet.hpp"
#include "net/pairing/ntp.hpp"
#include "net/pairing/pairhost.hpp"
#include "net/pairing/totp.hpp"
#include "net/pairing/wire.hpp"
#include "platform/env.hpp"
#include "store/perch.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"
#include "support/eventually.hpp"
#include "support/store_temp_home.hpp"

namespace orv::net::pairing {
namespace {

namespace fs = std::filesystem;
namespace pairing = net::pairing;
using testsupport::TempDir;

constexpr char ROLE_VAR[] = "ORV_PAIRHOST_TEST_ROLE";

std::string env_or(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file_atomic(const fs::path& p, const std::string& text) {
  const fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(tmp, p);
}

pairing::Seed seed_from_hex(const std::string& hex) {
  auto s = store::parse_seed_hex(hex);
  return s ? *s : pairing::Seed{};
}

asio::awaitable<base::Result<quic::Endpoint>> bind_host(base::Executor ex, const proto::SigningKey& key) {
  std::vector<std::string> alpns{std::string(net::NET_ALPN), std::string(pairing::PAIR_ALPN)};
  co_return co_await net::bind_endpoint(std::move(ex), key, net::RelayChoice::disabled(), false,
                                        std::move(alpns), net::BindMode::loopback());
}

asio::awaitable<void> route_incoming(quic::Incoming incoming, proto::PublicKey own, PairingGuard guard) {
  auto conn = co_await incoming.accept();
  if (!conn.ok()) co_return;
  if (conn->alpn() == pairing::PAIR_ALPN) co_await handle_pair_connection(*conn, own, std::move(guard));
}

asio::awaitable<void> accept_loop(base::Executor ex, quic::Endpoint ep, PairingGuard guard) {
  const proto::PublicKey own = net::endpoint_public_key(ep);
  for (;;) {
    auto incoming = co_await net::accept_incoming(ep);
    if (!incoming) co_return;
    base::spawn_detached(ex, route_incoming(std::move(*incoming), own, guard), "pairing connection");
  }
}

// A member host: holds PH_SUBNET under PH_SEED, answers pairing and publishes the meet, and
// writes its address to PH_OUT once it is up. Runs until killed.
int run_member() {
  store::SubnetStore subnets;
  if (!store::create_subnet(subnets, env_or("PH_SUBNET"), seed_from_hex(env_or("PH_SEED")), 7).ok()) return 2;
  if (!store::save_subnets(subnets).ok()) return 3;
  auto rt = base::Runtime::start("ph-member", 2);
  if (!rt.ok()) return 4;
  const proto::SigningKey key = proto::generate_signing_key();
  auto bound = (*rt)->block_on(bind_host((*rt)->executor(), key));
  if (!bound.ok()) return 5;
  quic::Endpoint ep = bound.value();
  PairingGuard guard = make_pairing_guard((*rt)->executor());
  base::spawn_detached((*rt)->executor(), accept_loop((*rt)->executor(), ep, guard), "accept loop");
  guard.reset();
  spawn_meet_publisher((*rt)->executor(), ep, net::RelayChoice::disabled(), false, net::BindMode::loopback());
  base::Json out = base::Json::object();
  out["addr"] = net::peer_address_to_json(net::endpoint_addr(ep));
  out["key"] = proto::public_key_hex(key.public_key);
  write_file_atomic(env_or("PH_OUT"), out.dump());
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// A joiner host: joins PH_SUBNET with the code of (now's step - PH_LAG) under PH_SEED, or with
// PH_CODE, at the address in PH_ADDR when given, and writes the reply to PH_OUT together with
// the step it took the code at and the step at its end. With PH_STEP_LEFT, it first waits
// (never longer than a step) until at least that many seconds of the step are left.
int run_joiner() {
  auto rt = base::Runtime::start("ph-joiner", 2);
  if (!rt.ok()) return 4;
  const proto::SigningKey key = proto::generate_signing_key();
  auto bound = (*rt)->block_on(bind_host((*rt)->executor(), key));
  if (!bound.ok()) return 5;
  quic::Endpoint ep = bound.value();
  std::optional<net::PeerAddress> responder;
  if (!env_or("PH_ADDR").empty()) {
    auto addr = net::peer_address_from_json(base::Json::parse(env_or("PH_ADDR")));
    if (!addr.ok()) return 6;
    responder = addr.value();
  }
  if (!env_or("PH_STEP_LEFT").empty()) {
    const std::uint64_t left = std::stoull(env_or("PH_STEP_LEFT"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(pairing::TOTP_STEP_SECS + 1);
    while (pairing::TOTP_STEP_SECS - pairing::step_of(pairing::ceremony_now()).into < left &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::uint64_t code_step = pairing::step_of(pairing::ceremony_now()).step;
  std::string code = env_or("PH_CODE");
  if (code.empty()) {
    const std::uint64_t lag = std::stoull(env_or("PH_LAG", "0"));
    code = pairing::totp_code(seed_from_hex(env_or("PH_SEED")), code_step - lag);
  }
  base::Result<std::string> r = pair_join_blocking(**rt, ep, env_or("PH_SUBNET"), code, responder);
  base::Json out = base::Json::object();
  out["reply"] = base::write_json(broker::pair_join_reply(r));
  out["key"] = proto::public_key_hex(key.public_key);
  out["code_step"] = code_step;
  out["end_step"] = pairing::step_of(pairing::ceremony_now()).step;
  write_file_atomic(env_or("PH_OUT"), out.dump());
  return 0;
}

// The child's entry: skipped in a normal run.
TEST(PairHostChild, Run) {
  const std::string role = env_or(ROLE_VAR);
  if (role.empty()) GTEST_SKIP() << "only run as a child host";
  std::fflush(stdout);
  int rc = role == "member" ? run_member() : role == "joiner" ? run_joiner() : 9;
  std::fflush(stderr);
  ::_exit(rc);
}

struct Child {
  pid_t pid = -1;
  fs::path stderr_path;
  fs::path out_path;
};

Child spawn_child(const fs::path& dir, const std::string& role,
                  const std::vector<std::pair<std::string, std::string>>& env) {
  fs::create_directories(dir / "home");
  Child c;
  c.stderr_path = dir / "stderr.txt";
  c.out_path = dir / "out.json";
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(ROLE_VAR, role.c_str(), 1);
    ::setenv("ORV_HOME", (dir / "home").c_str(), 1);
    ::setenv("ORV_NTP_SERVER", "off", 1);
    ::setenv("PH_OUT", c.out_path.c_str(), 1);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    int err = ::open(c.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int devnull = ::open("/dev/null", O_WRONLY);
    if (err >= 0) ::dup2(err, 2);
    if (devnull >= 0) ::dup2(devnull, 1);
    execl(exe.c_str(), exe.c_str(), "--gtest_filter=PairHostChild.Run", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  c.pid = pid;
  return c;
}

bool wait_for_file(const fs::path& p, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool wait_for_text(const fs::path& p, const std::string& text,
                   std::chrono::milliseconds limit = testsupport::PEER_DEADLINE) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (read_file(p).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The exit status, or -1 after killing a child that overran `limit`.
int wait_child(Child& c, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(c.pid, &status, WNOHANG) == c.pid) {
      c.pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(c.pid, SIGKILL);
  ::waitpid(c.pid, &status, 0);
  c.pid = -1;
  return -1;
}

void stop_child(Child& c) {
  if (c.pid <= 0) return;
  ::kill(c.pid, SIGKILL);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  c.pid = -1;
}

class PairHostE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    platform::env_set("ORV_NTP_SERVER", "off");
    platform::env_set("ORV_HOME", (tmp_.path() / "parent-home").c_str());
    const fs::path lookup = tmp_.path() / "lookup";
    ASSERT_EQ(::mkdir(lookup.c_str(), 0700), 0);
    platform::env_set("ORV_QUIC_LOOKUP_DIR", lookup.c_str());
    seed_.fill(0);
    for (std::size_t i = 0; i < seed_.size(); ++i) seed_[i] = static_cast<std::uint8_t>(0x31 + 7 * i);
    seed_hex_ = store::seed_to_hex(seed_);
  }
  void TearDown() override {
    stop_child(member_);
    platform::env_set("ORV_QUIC_LOOKUP_DIR", std::nullopt);
  }

  void start_member() {
    fs::remove(tmp_.path() / "member" / "out.json");
    member_ = spawn_child(tmp_.path() / "member", "member", {{"PH_SUBNET", "lab"}, {"PH_SEED", seed_hex_}});
    ASSERT_TRUE(wait_for_file(member_.out_path, std::chrono::seconds(30))) << read_file(member_.stderr_path);
    member_info_ = base::Json::parse(read_file(member_.out_path));
  }

  // Runs one joiner to its end and returns what it wrote.
  base::Json join(const std::string& name, std::vector<std::pair<std::string, std::string>> env,
                  bool with_addr = true) {
    env.emplace_back("PH_SEED", seed_hex_);
    if (with_addr) env.emplace_back("PH_ADDR", member_info_["addr"].dump());
    Child j = spawn_child(tmp_.path() / name, "joiner", env);
    const int rc = wait_child(j, std::chrono::seconds(150));
    EXPECT_EQ(rc, 0) << read_file(j.stderr_path);
    last_joiner_dir_ = tmp_.path() / name;
    if (!fs::exists(j.out_path)) return base::Json::object();
    return base::Json::parse(read_file(j.out_path));
  }

  TempDir tmp_;
  pairing::Seed seed_{};
  std::string seed_hex_;
  Child member_;
  base::Json member_info_;
  fs::path last_joiner_dir_;
};

TEST_F(PairHostE2E, JoinThroughRendezvousTakesSeedAndRoster) {
  start_member();
  ASSERT_TRUE(wait_for_text(member_.stderr_path, "PAIR_MEET_UP:lab step="));
  base::Json out = join("joiner", {{"PH_SUBNET", "lab"}}, /*with_addr=*/false);
  ASSERT_TRUE(out.contains("reply")) << read_file(last_joiner_dir_ / "stderr.txt");
  EXPECT_EQ(out["reply"]["ok"], true) << out.dump() << read_file(last_joiner_dir_ / "stderr.txt");
  EXPECT_EQ(out["reply"]["detail"], "joined subnet 'lab'");
  EXPECT_FALSE(out["reply"].contains("class"));

  // The joiner holds the seed and a roster listing the member (with its address) and itself.
  const fs::path jhome = last_joiner_dir_ / "home";
  auto jsubnets = store::load_subnets_at(jhome / "identity" / "subnet.json");
  const store::SubnetRecord* lab = store::find_subnet(jsubnets, "lab");
  ASSERT_NE(lab, nullptr) << read_file(jhome / "identity" / "subnet.json");
  EXPECT_EQ(lab->seed_hex, seed_hex_);
  EXPECT_EQ(lab->epoch, 7u);
  auto jroster = store::load_roster_at(jhome / "identity" / "roster.json");
  const std::string mkey = member_info_["key"];
  const std::string jkey = out["key"];
  bool member_listed = false, self_listed = false;
  for (const auto& m : jroster.members) {
    if (m.subnet == "lab" && m.pubkey_hex == mkey) member_listed = m.address.has_value();
    if (m.subnet == "lab" && m.pubkey_hex == jkey) self_listed = true;
  }
  EXPECT_TRUE(member_listed) << read_file(jhome / "identity" / "roster.json");
  EXPECT_TRUE(self_listed);

  // The member recorded the joiner and said so.
  EXPECT_TRUE(wait_for_text(member_.stderr_path, "PAIRED: joiner " + jkey + " recorded in subnet 'lab'"))
      << read_file(member_.stderr_path);
  // The answer is reported once the prober has closed its meet connection.
  EXPECT_TRUE(wait_for_text(member_.stderr_path, "PAIR_MEET_ANSWERED:lab step="));
  auto mroster = store::load_roster_at(tmp_.path() / "member" / "home" / "identity" / "roster.json");
  bool joiner_recorded = false;
  for (const auto& m : mroster.members)
    if (m.subnet == "lab" && m.pubkey_hex == jkey) joiner_recorded = true;
  EXPECT_TRUE(joiner_recorded);
}

// Two joins at once from one data root, each to a member of another subnet: both are
// answered "joined" and the shared subnet and roster files keep both, round after round.
TEST_F(PairHostE2E, TwoJoinsFromOneDataRootKeepBothSubnets) {
  start_member();
  std::string other_hex = seed_hex_;
  std::reverse(other_hex.begin(), other_hex.end());
  Child other =
      spawn_child(tmp_.path() / "member2", "member", {{"PH_SUBNET", "lab2"}, {"PH_SEED", other_hex}});
  ASSERT_TRUE(wait_for_file(other.out_path, std::chrono::seconds(30))) << read_file(other.stderr_path);
  const base::Json other_info = base::Json::parse(read_file(other.out_path));

  constexpr int ROUNDS = 6;
  for (int round = 0; round < ROUNDS; ++round) {
    const fs::path shared = tmp_.path() / ("shared-" + std::to_string(round));
    fs::create_directories(shared);
    const std::string r = std::to_string(round);
    Child a = spawn_child(tmp_.path() / ("a" + r), "joiner",
                          {{"ORV_HOME", shared.string()},
                           {"PH_SUBNET", "lab"},
                           {"PH_SEED", seed_hex_},
                           {"PH_ADDR", member_info_["addr"].dump()}});
    Child b = spawn_child(tmp_.path() / ("b" + r), "joiner",
                          {{"ORV_HOME", shared.string()},
                           {"PH_SUBNET", "lab2"},
                           {"PH_SEED", other_hex},
                           {"PH_ADDR", other_info["addr"].dump()}});
    EXPECT_EQ(wait_child(a, std::chrono::seconds(150)), 0) << read_file(a.stderr_path);
    EXPECT_EQ(wait_child(b, std::chrono::seconds(150)), 0) << read_file(b.stderr_path);
    std::vector<std::string> keys;
    for (const Child* c : {&a, &b}) {
      ASSERT_TRUE(fs::exists(c->out_path)) << read_file(c->stderr_path);
      const base::Json out = base::Json::parse(read_file(c->out_path));
      EXPECT_EQ(out["reply"]["ok"], true)
          << "round " << round << ": " << out.dump() << read_file(c->stderr_path);
      keys.push_back(out["key"]);
    }
    const fs::path identity = shared / "identity";
    const store::SubnetStore subnets = store::load_subnets_at(identity / "subnet.json");
    EXPECT_NE(store::find_subnet(subnets, "lab"), nullptr)
        << "round " << round << read_file(identity / "subnet.json");
    EXPECT_NE(store::find_subnet(subnets, "lab2"), nullptr)
        << "round " << round << read_file(identity / "subnet.json");
    // Each joiner's own entry and its responder's entry are in the shared roster.
    const store::RosterStore roster = store::load_roster_at(identity / "roster.json");
    auto listed = [&](const std::string& subnet, const std::string& key) {
      return std::any_of(roster.members.begin(), roster.members.end(), [&](const store::RosterEntry& m) {
        return m.subnet == subnet && m.pubkey_hex == key;
      });
    };
    EXPECT_TRUE(listed("lab", keys[0])) << "round " << round;
    EXPECT_TRUE(listed("lab2", keys[1])) << "round " << round;
    EXPECT_TRUE(listed("lab", member_info_["key"])) << "round " << round;
    EXPECT_TRUE(listed("lab2", other_info["key"])) << "round " << round;
  }
  stop_child(other);
}

TEST_F(PairHostE2E, WrongCodeThenRateLimited) {
  start_member();
  base::Json out = join("wrong", {{"PH_SUBNET", "lab"}, {"PH_CODE", "000000"}});
  ASSERT_TRUE(out.contains("reply"));
  // Should 000000 ever be the real code, the join succeeds and this test proves nothing.
  if (out["reply"]["ok"] == true) GTEST_SKIP() << "the wrong code happened to be right";
  EXPECT_EQ(out["reply"]["class"], "wrong-code") << out.dump();
  EXPECT_EQ(out["reply"]["detail"], "pairing confirmation failed (wrong code?)");
  EXPECT_TRUE(wait_for_text(member_.stderr_path, "PAIRING_ATTEMPT_FAIL: "));

  // Failures in a row lock the subnet; keep failing until the lock is seen (each failed join
  // doubles it, so this ends after very few rounds).
  bool limited = false;
  for (int i = 0; i < 5 && !limited; ++i) {
    base::Json again = join("again" + std::to_string(i), {{"PH_SUBNET", "lab"}, {"PH_CODE", "000000"}});
    ASSERT_TRUE(again.contains("reply"));
    if (again["reply"].value("class", "") == "rate-limited") {
      limited = true;
      ASSERT_TRUE(again["reply"].contains("retry_after_secs")) << again.dump();
      const std::uint64_t secs = again["reply"]["retry_after_secs"];
      EXPECT_EQ(again["reply"]["detail"], "rate-limited — retry in " + std::to_string(secs) + "s");
    }
  }
  EXPECT_TRUE(limited);
}

TEST_F(PairHostE2E, UnknownSubnet) {
  start_member();
  base::Json out = join("unknown", {{"PH_SUBNET", "elsewhere"}});
  ASSERT_TRUE(out.contains("reply"));
  EXPECT_EQ(out["reply"]["ok"], false);
  EXPECT_EQ(out["reply"]["class"], "unknown-subnet");
  EXPECT_EQ(out["reply"]["detail"], "responder holds no subnet 'elsewhere'");
}

// The code of the step before the joiner's: the first ceremony fails, the second against the
// previous step succeeds. That holds only while the step the code was taken in lasts through
// both ceremonies; the joiner starts early in a step, and a join that still ran into the next
// one (a code two steps old, rightly refused) is tried again from the start, with a fresh
// member whose back-off that refusal did not grow.
TEST_F(PairHostE2E, CodeThatJustRotatedIsAcceptedAgainstThePreviousStep) {
  constexpr int ATTEMPTS = 3;
  base::Json out;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    stop_child(member_);
    start_member();
    out = join("rotated-" + std::to_string(attempt),
               {{"PH_SUBNET", "lab"}, {"PH_LAG", "1"}, {"PH_STEP_LEFT", "20"}});
    ASSERT_TRUE(out.contains("code_step")) << out.dump() << read_file(last_joiner_dir_ / "stderr.txt");
    if (out["code_step"] == out["end_step"]) break;
    std::cout << "join crossed a step boundary (step " << out["code_step"].dump() << " to "
              << out["end_step"].dump() << "), trying again\n";
  }
  ASSERT_EQ(out["code_step"], out["end_step"]) << "every attempt crossed a step boundary";
  ASSERT_TRUE(out.contains("reply"));
  EXPECT_EQ(out["reply"]["ok"], true) << out.dump() << "\njoiner:\n"
                                      << read_file(last_joiner_dir_ / "stderr.txt") << "\nmember:\n"
                                      << read_file(member_.stderr_path);
  EXPECT_EQ(out["reply"]["detail"], "joined subnet 'lab'");
  EXPECT_NE(read_file(last_joiner_dir_ / "stderr.txt").find(std::string(ROTATED_CODE_LINE)),
            std::string::npos);
}

// A ceremony held open by a third party: the host answers one at a time and refuses the next.
TEST_F(PairHostE2E, BusyHostRefusesASecondCeremony) {
  start_member();
  auto rt = base::Runtime::start("ph-staller", 2);
  ASSERT_TRUE(rt.ok());
  auto addr = net::peer_address_from_json(member_info_["addr"]);
  ASSERT_TRUE(addr.ok());
  const proto::SigningKey key = proto::generate_signing_key();
  struct Held {
    quic::Endpoint ep;
    quic::Connection conn;
    std::optional<quic::BiStream> bi;
  };
  auto stall = [&]() -> asio::awaitable<base::Result<Held>> {
    Held h;
    auto bound = co_await bind_host(co_await asio::this_coro::executor, key);
    if (!bound.ok()) co_return base::other_error("bind");
    h.ep = bound.value();
    auto dialed = co_await net::connect_endpoint(h.ep, addr.value(), std::string(pairing::PAIR_ALPN));
    if (!dialed.ok()) co_return base::other_error("dial");
    h.conn = dialed.value();
    auto bi = co_await h.conn.open_bi();
    if (!bi.ok()) co_return bi.error();
    h.bi.emplace(std::move(bi).value());
    const base::Bytes hello =
        pairing::encode_hello("lab", pairing::step_of(pairing::ceremony_now()).step, {});
    const auto n = static_cast<std::uint32_t>(hello.size());
    base::Bytes frame{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    frame.insert(frame.end(), hello.begin(), hello.end());
    if (auto st = co_await h.bi->send.write_all(frame); !st.ok()) co_return st.error();
    // The member's Announce shows that it took the ceremony (and the guard).
    auto len = co_await h.bi->recv.read_exact(4);
    if (!len.ok()) co_return len.error();
    co_return h;
  };
  auto held = (*rt)->block_on(base::with_timeout(std::chrono::seconds(20), stall()));
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(held->ok()) << held->error().message;

  base::Json out = join("busy", {{"PH_SUBNET", "lab"}});
  ASSERT_TRUE(out.contains("reply"));
  EXPECT_EQ(out["reply"]["ok"], false);
  EXPECT_EQ(out["reply"]["class"], "rate-limited") << out.dump();
  EXPECT_FALSE(out["reply"].contains("retry_after_secs"));
  EXPECT_EQ(out["reply"]["detail"], "responder busy with another ceremony");
  held.reset();
  (*rt)->shutdown();
}

}  // namespace
}  // namespace orv::net::pairing
